// Class objects over PyType_FromSpec and the typing-stub text rendered from what they record.
#include "kavo_voice/binding/type_builder.h"

#include <deque>
#include <memory>

namespace kavo_voice::binding {

namespace {

// Storage that lives as long as the process: method tables, getset tables and docstrings referenced by the
// class objects (which are never destroyed).
std::deque<std::string>& texts() {
    // The store is allocated and never freed, so no destructor runs at exit while class objects
    // still point into it. A deque never moves its elements on push_back, so earlier strings keep
    // their addresses.
    static auto* store = new std::deque<std::string>();
    return *store;
}
// Returns a pointer into the kept copy, valid for the rest of the process. Method docstrings and
// type names handed to the interpreter come from here.
const char* keep(std::string text) {
    texts().push_back(std::move(text));
    return texts().back().c_str();
}

// A copy of one class's ClassSpec kept for render_stub. Classes are appended only after their type
// object was created.
struct RecordedClass {
    std::string name;
    std::string doc;  // the description, without the text signature
    const Signature* constructor;
    std::vector<MethodSpec> methods;
    std::vector<PropertySpec> properties;
    std::vector<StubLine> extra;
    PyTypeObject* type;
};

std::vector<RecordedClass>& recorded() {
    static auto* store = new std::vector<RecordedClass>();
    return *store;
}
std::vector<std::string>& module_lines() {
    static auto* store = new std::vector<std::string>();
    return *store;
}

std::string docstring(const std::string& text_signature, const char* doc) {
    // A class without a constructor has no text signature, so its docstring is the description
    // alone. Otherwise "sig\n--\n\n" is the marker from which the interpreter takes
    // __text_signature__ and strips it from __doc__.
    if (text_signature.empty()) return doc;
    return text_signature + "\n--\n\n" + doc;
}

// Example: self plus {rate, int, "48000"} gives "self, rate: int = ...". Stub defaults are always
// "..." rather than their text.
std::string stub_params(const Signature& sig, bool with_self) {
    std::string text = with_self ? "self" : "";
    for (const Param& p : sig.params) {
        if (!text.empty()) text += ", ";
        text += p.name;
        text += ": ";
        text += p.type;
        if (p.default_text != nullptr) text += " = ...";
    }
    return text;
}

// A docstring as a stub declares it: a triple-quoted literal whose lines after the first carry `indent`, so that
// inspect.cleandoc gives back the runtime text. Empty for an empty text.
std::string stub_docstring(const char* doc, const std::string& indent) {
    if (doc == nullptr || *doc == '\0') return {};
    std::string text;
    for (const char* c = doc; *c != '\0'; ++c) {
        // Backslashes are doubled so the literal reads back as the runtime text.
        if (*c == '\\') {
            text += "\\\\";
        } else if (*c == '"' && (c[1] == '"' || c[1] == '\0' || (c > doc && c[-1] == '"'))) {
            text += "\\\"";  // no run of quotes that ends the literal early
        } else if (*c == '\n') {
            text += '\n';
            // Continuation lines get the indent. Blank lines and a trailing newline get none, so
            // the stub carries no whitespace-only lines.
            if (c[1] != '\n' && c[1] != '\0') text += indent;
        } else {
            text += *c;
        }
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const bool multiline = text.find('\n') != std::string::npos;
    // A single line gives `    """text"""`. Multi-line text puts the closing quotes on their own
    // indented line.
    return indent + "\"\"\"" + text + (multiline ? "\n" + indent : std::string()) + "\"\"\"\n";
}

// The end of a declaration line: its docstring on the next lines, or " ..." when it has none.
std::string stub_body(const char* doc, const std::string& indent) {
    std::string body = stub_docstring(doc, indent);
    // Example: a property with doc "Gain." gives ":\n        \"\"\"Gain.\"\"\"\n". Without a doc
    // it gives ": ...".
    return body.empty() ? " ...\n" : "\n" + body;
}

}  // namespace

PyTypeObject* build_class(ClassSpec spec) {
    std::string class_doc = docstring(spec.constructor ? spec.constructor->text_signature() : std::string(), spec.doc);

    // The "()" zero-initializes the table, so the extra final entry is the zeroed sentinel that
    // ends it. The table is never freed because the class keeps pointing at it.
    auto* methods = new PyMethodDef[spec.methods.size() + 1]();
    for (std::size_t i = 0; i < spec.methods.size(); ++i) {
        const MethodSpec& m = spec.methods[i];
        // Every method is registered as fastcall with keywords, matching the FastMethod signature.
        // Static methods add METH_STATIC so no self is passed.
        int flags = METH_FASTCALL | METH_KEYWORDS;
        if (m.signature->kind == CallKind::Static) flags |= METH_STATIC;
        methods[i].ml_name = m.signature->name;
        // The function goes in through a generic function pointer. The flags tell the interpreter
        // which signature to call it with.
        methods[i].ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m.function));
        methods[i].ml_flags = flags;
        methods[i].ml_doc = keep(docstring(m.signature->text_signature(), m.doc));
    }
    auto* getsets = new PyGetSetDef[spec.properties.size() + 1]();
    for (std::size_t i = 0; i < spec.properties.size(); ++i) {
        const PropertySpec& p = spec.properties[i];
        getsets[i].name = p.name;
        getsets[i].get = p.get;
        getsets[i].set = p.set;
        getsets[i].doc = p.doc;
        // Setters name the attribute in their conversion errors.
        getsets[i].closure = const_cast<char*>(p.name);
    }

    std::vector<PyType_Slot> slots;
    // The class docstring is kept so its text outlives this call.
    slots.push_back({Py_tp_doc, const_cast<char*>(keep(class_doc))});
    slots.push_back({Py_tp_methods, methods});
    slots.push_back({Py_tp_getset, getsets});
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.tp_dealloc)});
    if (spec.constructor != nullptr) slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec.tp_new)});
    for (const PyType_Slot& s : spec.extra_slots) slots.push_back(s);
    // The zero slot ends the list that PyType_FromSpec reads.
    slots.push_back({0, nullptr});

    unsigned int flags = Py_TPFLAGS_DEFAULT;
    // Without a constructor no tp_new slot is given, and calling the class is refused.
    if (spec.constructor == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    // The spec (and the name it points to) must outlive the type: the type keeps tp_name pointing into it.
    auto* type_spec = new PyType_Spec{keep(std::string("builtins.") + spec.name), spec.basicsize, 0, flags,
                                      new PyType_Slot[slots.size()]};
    // The slots are copied into a heap array because the vector is gone when this function
    // returns.
    std::copy(slots.begin(), slots.end(), type_spec->slots);

    // The new reference is never released, so the type object and the pointer returned below stay
    // valid for the process.
    PyObject* type = PyType_FromSpec(type_spec);
    if (type == nullptr) return nullptr;
    // The class is recorded only after creation succeeded, so a class that failed to build never
    // appears in the stub. The method, property and stub lists are moved out of the by-value spec.
    recorded().push_back(RecordedClass{spec.name, spec.doc != nullptr ? spec.doc : "", spec.constructor,
                                       std::move(spec.methods), std::move(spec.properties),
                                       std::move(spec.stub_extra), reinterpret_cast<PyTypeObject*>(type)});
    return reinterpret_cast<PyTypeObject*>(type);
}

// Lines come out after the stub's imports, in the order recorded.
void record_stub_module_line(std::string line) { module_lines().push_back(std::move(line)); }

// Each class is written in build order: docstring, __init__, extra stub lines, properties, then
// methods.
std::string render_stub() {
    std::string out;
    out += "# Typing declarations of the kavo_voice extension module.\n";
    out += "# Generated from the binding layer's records; tests/python/test_stub.py checks it is current.\n";
    out += "import builtins\nimport typing\n\n";
    for (const std::string& line : module_lines()) out += line + "\n";
    for (const RecordedClass& c : recorded()) {
        out += "\n@typing.final\nclass " + c.name + ":\n";
        const std::string class_doc = stub_docstring(c.doc.c_str(), "    ");
        out += class_doc;
        bool empty = class_doc.empty();
        if (c.constructor != nullptr) {
            // The __init__ declaration takes its parameters and types from the constructor's
            // Signature, with self in front.
            out += "    def __init__(" + stub_params(*c.constructor, true) + ") -> None: ...\n";
            empty = false;
        }
        for (const StubLine& line : c.extra) {
            out += "    " + std::string(line.text) + "\n";
            empty = false;
        }
        for (const PropertySpec& p : c.properties) {
            out += "    @property\n    def " + std::string(p.name) + "(self) -> " + p.type + ":" +
                   stub_body(p.doc, "        ");
            // A setter declaration is written only for properties that have a setter, so read-only
            // properties stay read-only to type checkers.
            if (p.set != nullptr) {
                out += "    @" + std::string(p.name) + ".setter\n    def " + p.name + "(self, value: " + p.type +
                       ") -> None: ...\n";
            }
            empty = false;
        }
        for (const MethodSpec& m : c.methods) {
            bool is_static = m.signature->kind == CallKind::Static;
            if (is_static) out += "    @staticmethod\n";
            out += "    def " + std::string(m.signature->name) + "(" + stub_params(*m.signature, !is_static) + ") -> " +
                   m.signature->returns + ":" + stub_body(m.doc, "        ");
            empty = false;
        }
        // A class body needs at least one statement, so a class with nothing recorded gets "...".
        if (empty) out += "    ...\n";
    }
    return out;
}

}  // namespace kavo_voice::binding
