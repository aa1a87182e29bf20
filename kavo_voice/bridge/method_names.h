// The names of the asyncio methods the bridge calls for every item, made once (interned) instead of from a C
// string at each call.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace kavo_voice::bridge {

struct MethodNames {
    PyObject* create_future = PyUnicode_InternFromString("create_future");
    PyObject* add_done_callback = PyUnicode_InternFromString("add_done_callback");
    PyObject* remove_done_callback = PyUnicode_InternFromString("remove_done_callback");
    PyObject* done = PyUnicode_InternFromString("done");
    PyObject* cancelled = PyUnicode_InternFromString("cancelled");
    PyObject* set_result = PyUnicode_InternFromString("set_result");
    PyObject* set_exception = PyUnicode_InternFromString("set_exception");
    PyObject* await = PyUnicode_InternFromString("__await__");
    PyObject* cancel = PyUnicode_InternFromString("cancel");
};

// Interpreter lock held. Kept for the process.
inline const MethodNames& method_names() {
    static const MethodNames* names = new MethodNames();
    return *names;
}

}  // namespace kavo_voice::bridge
