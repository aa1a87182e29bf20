// The argument parser and the text signatures built from one Signature record.
#include "kavo_voice/binding/signature.h"

#include <cstring>

#include "kavo_voice/binding/py_ref.h"

namespace kavo_voice::binding {

std::string Signature::display_name() const {
    // Constructors are named by the class alone ("KavoDecoder()"). Methods and static methods both
    // get "Owner.name()".
    if (kind == CallKind::Constructor) return std::string(owner) + "()";
    return std::string(owner) + "." + name + "()";
}

std::string Signature::text_signature() const {
    std::string text = name;
    text += "(";
    bool first = true;
    // Only instance methods get "$self". The "$" prefix marks a parameter that introspection drops
    // as already bound. Static methods and constructors list their parameters alone.
    if (kind == CallKind::Method) {
        text += "$self";
        first = false;
    }
    for (const Param& p : params) {
        if (!first) text += ", ";
        first = false;
        text += p.name;
        // Optional parameters show their default text, e.g. {rate, "48000"} gives "rate=48000".
        // Required ones show the bare name.
        if (p.default_text != nullptr) {
            text += "=";
            text += p.default_text;
        }
    }
    text += ")";
    return text;
}

namespace {

// Joins names English-style: ["a"] gives 'a', ["a","b"] gives 'a' and 'b', and ["a","b","c"] gives
// 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<const char*>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
        text += "'";
        text += names[i];
        text += "'";
    }
    return text;
}

// One keyword argument as the parser sees it.
struct Keyword {
    PyObject* name;
    PyObject* value;
};

bool assign(const Signature& sig, PyObject* const* positional, Py_ssize_t nargs, const Keyword* keywords,
            Py_ssize_t nkw, PyObject** out) {
    const Py_ssize_t count = static_cast<Py_ssize_t>(sig.params.size());
    // Null is the "not given" marker that the keyword and missing-argument checks read, so every
    // slot is cleared first.
    for (Py_ssize_t i = 0; i < count; ++i) out[i] = nullptr;
    // Example: count 2, nargs 3 gives "Owner.f() takes 2 positional arguments but 3 were given".
    if (nargs > count) {
        std::string message = sig.display_name() + " takes " + std::to_string(count) + " positional argument" +
                              (count == 1 ? "" : "s") + " but " + std::to_string(nargs) + (nargs == 1 ? " was" : " were") +
                              " given";
        PyErr_SetString(PyExc_TypeError, message.c_str());
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = positional[i];
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        // A keyword name that is not a str is rejected before any lookup.
        if (!PyUnicode_Check(keywords[k].name)) {
            PyErr_Format(PyExc_TypeError, "%s keywords must be strings", sig.display_name().c_str());
            return false;
        }
        // PyUnicode_AsUTF8 fails on a str it cannot encode, such as one with a lone surrogate. Its
        // error is left pending.
        const char* key = PyUnicode_AsUTF8(keywords[k].name);
        if (key == nullptr) return false;
        Py_ssize_t index = -1;
        // Parameters are matched by exact byte comparison in declaration order. A name that
        // matches none becomes the unexpected-keyword error.
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (std::strcmp(sig.params[static_cast<std::size_t>(i)].name, key) == 0) {
                index = i;
                break;
            }
        }
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%s'", sig.display_name().c_str(), key);
            return false;
        }
        // Catches a keyword that names a parameter already filled by position, e.g. f(1, a=2)
        // where "a" is the first parameter.
        if (out[index] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.display_name().c_str(), key);
            return false;
        }
        out[index] = keywords[k].value;
    }
    std::vector<const char*> missing;
    bool missing_positional = true;
    // Every parameter left without a value and without a default is collected, so one error lists
    // all of them in declaration order.
    for (Py_ssize_t i = 0; i < count; ++i) {
        const Param& p = sig.params[static_cast<std::size_t>(i)];
        if (out[i] == nullptr && p.default_text == nullptr) {
            missing.push_back(p.name);
            if (i < nargs) missing_positional = false;
        }
    }
    // Example: parameters a and b not given gives "Owner.f() missing 2 required positional
    // arguments: 'a' and 'b'".
    if (!missing.empty()) {
        std::string message = sig.display_name() + " missing " + std::to_string(missing.size()) + " required " +
                              (missing_positional ? "positional " : "") + "argument" + (missing.size() == 1 ? "" : "s") +
                              ": " + quoted_list(missing);
        PyErr_SetString(PyExc_TypeError, message.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool parse_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out) {
    // The vectorcall count may carry the arguments-offset flag bit. The macro strips it to get the
    // real positional count.
    nargs = PyVectorcall_NARGS(nargs);
    std::vector<Keyword> keywords;
    if (kwnames != nullptr) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        keywords.reserve(static_cast<std::size_t>(nkw));
        // Keyword values sit in args right after the positionals, in the same order as the names
        // in kwnames.
        for (Py_ssize_t k = 0; k < nkw; ++k) keywords.push_back({PyTuple_GET_ITEM(kwnames, k), args[nargs + k]});
    }
    return assign(sig, args, nargs, keywords.data(), static_cast<Py_ssize_t>(keywords.size()), out);
}

bool parse_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    // The tuple items are copied into a contiguous array of borrowed pointers, so assign sees the
    // same layout as a vectorcall.
    std::vector<PyObject*> positional(static_cast<std::size_t>(nargs));
    for (Py_ssize_t i = 0; i < nargs; ++i) positional[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
    std::vector<Keyword> keywords;
    if (kwargs != nullptr) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) keywords.push_back({key, value});
    }
    return assign(sig, positional.data(), nargs, keywords.data(), static_cast<Py_ssize_t>(keywords.size()), out);
}

PyObject* prefix_argument_error(const char* name) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // With no pending exception there is nothing to rewrite, and null comes back with no error
    // set.
    if (type == nullptr) return nullptr;
    // Only the plain conversion failures (exactly TypeError, OverflowError or ValueError) are rebuilt with the
    // argument's name in front. Anything else raised while converting passes through untouched: a use
    // conflict, a UnicodeEncodeError of a str with a lone surrogate, or the caller's own exception class from
    // __index__ or __float__, whose constructor may not take a single message.
    if (type != PyExc_TypeError && type != PyExc_OverflowError && type != PyExc_ValueError) {
        // Ownership of the three fetched references goes back to the interpreter unchanged.
        PyErr_Restore(type, value, tb);
        return nullptr;
    }
    // Normalizing turns the value into an exception instance, whose str() is the message to keep.
    PyErr_NormalizeException(&type, &value, &tb);
    PyRef text = PyRef::steal(value != nullptr ? PyObject_Str(value) : nullptr);
    const char* message = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    // If str() or the UTF-8 step fails, that secondary error is cleared and the prefix stands
    // alone, e.g. "argument 'rate': ".
    if (message == nullptr) {
        PyErr_Clear();
        message = "";
    }
    // Example: name "rate" and message "must be int" give "argument 'rate': must be int".
    std::string full = std::string("argument '") + name + "': " + message;
    // The fetched references are owned here. The value and traceback are dropped, and the type is
    // held until PyErr_SetString has taken its own reference.
    Py_XDECREF(value);
    Py_XDECREF(tb);
    PyErr_SetString(type, full.c_str());
    Py_DECREF(type);
    return nullptr;
}

}  // namespace kavo_voice::binding
