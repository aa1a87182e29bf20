// Method signatures as the binding layer records them: argument names, their Python types (for the typing stub)
// and default texts (for the text signature that introspection reads). The argument parser follows the same
// record, so what `inspect.signature` reports is exactly what a call accepts.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <vector>

namespace kavo_voice::binding {

struct Param {
    const char* name;
    // Python type for the typing stub, e.g. "int", "typing.Optional[int]", "KavoVadConfig".
    const char* type;
    // Default as shown in the text signature ("48000", "None", "..."); null when the argument is required.
    const char* default_text = nullptr;
};

enum class CallKind { Method, Static, Constructor };

struct Signature {
    const char* owner;  // class name
    const char* name;   // method name (the class name again for a constructor)
    CallKind kind;
    std::vector<Param> params;
    const char* returns;  // Python type of the result for the typing stub

    // "KavoPipeline.insert_vad()" or "KavoDecoder()": how argument errors name the callable.
    std::string display_name() const;
    // "insert_vad($self, index, config)", "from_access_key(access_key)", "KavoDecoder(config)".
    std::string text_signature() const;
};

// Fills `out[i]` (borrowed references, null when not given) for each parameter from a vectorcall-style argument
// list. Returns false with TypeError set on a missing, surplus, repeated or unknown argument.
bool parse_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out);
// The same for a tuple and an optional dict (tp_new).
bool parse_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// Rewrites a pending exception of exactly TypeError, OverflowError or ValueError as "argument '<name>':
// <message>", keeping its type; other exceptions (subclasses included) are left as they are. Returns nullptr.
PyObject* prefix_argument_error(const char* name);

}  // namespace kavo_voice::binding
