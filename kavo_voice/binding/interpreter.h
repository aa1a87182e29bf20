// Whether the interpreter is finalizing: from then on a thread of ours touches no Python object.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace kavo_voice::binding {

inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace kavo_voice::binding
