// The exception raised when an invariant inside the module breaks (a poisoned lock, a failing random source, a
// thread-bound object used on a foreign thread). It derives from BaseException so that ordinary `except
// Exception` handlers do not swallow it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

namespace kavo_voice::binding {

// The class object, created on first use and kept for the process's life. Null (with an error set) when the
// interpreter cannot create it.
PyObject* internal_failure_type();

// Sets the internal-failure exception with the given message; always returns nullptr for `return` chaining.
PyObject* raise_internal_failure(const std::string& message);

}  // namespace kavo_voice::binding
