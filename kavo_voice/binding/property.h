// Getter and setter templates for plain fields of a native value. Reads take the object for shared use, writes
// convert the new value first and then take the object for exclusive use. Deleting a property raises
// AttributeError "can't delete attribute".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "kavo_voice/binding/cell.h"
#include "kavo_voice/binding/convert.h"

namespace kavo_voice::binding {

inline int refuse_delete() {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
}

// The closure carries the attribute name that build_class stores for each property. Without one,
// conversion errors name the value "value".
inline const char* attribute_name(void* closure) { return closure != nullptr ? static_cast<const char*>(closure) : "value"; }

template <class T, class F>
PyObject* read_with(PyObject* self, F&& read) {
    // The read lambda runs only on a held object. When Use<T> cannot take the object for shared
    // use, null goes back to the interpreter.
    Use<T> use(self, Access::Shared);
    if (!use) return nullptr;
    return read(*use);
}

template <class T, class V, class F>
int write_with(PyObject* self, V value, F&& write) {
    // The writer gets the already converted value, so nothing that can fail runs while the object
    // is held for exclusive use.
    Use<T> use(self, Access::Exclusive);
    if (!use) return -1;
    write(*use, std::move(value));
    return 0;
}

template <class T, float T::*M>
PyObject* get_f32(PyObject* self, void*) {
    return read_with<T>(self, [](T& v) { return PyFloat_FromDouble(static_cast<double>(v.*M)); });
}
template <class T, float T::*M>
int set_f32(PyObject* self, PyObject* value, void* closure) {
    // A null value is how the interpreter asks a getset setter to delete the attribute, and these
    // properties cannot be deleted.
    if (value == nullptr) return refuse_delete();
    float f = 0;
    // Conversion comes before the exclusive Use. Any __float__ or __index__ code the argument runs
    // therefore never executes while this object is held.
    if (!arg_f32(value, attribute_name(closure), f)) return -1;
    return write_with<T>(self, f, [](T& v, float x) { v.*M = x; });
}

template <class T, bool T::*M>
PyObject* get_bool(PyObject* self, void*) {
    return read_with<T>(self, [](T& v) { return to_py(v.*M); });
}
template <class T, bool T::*M>
int set_bool(PyObject* self, PyObject* value, void* closure) {
    if (value == nullptr) return refuse_delete();
    bool b = false;
    if (!arg_bool(value, attribute_name(closure), b)) return -1;
    return write_with<T>(self, b, [](T& v, bool x) { v.*M = x; });
}

template <class T, class U, U T::*M>
PyObject* get_unsigned(PyObject* self, void*) {
    // Every unsigned field width is widened to 64 bits, so one integer converter serves all of
    // them.
    return read_with<T>(self, [](T& v) { return to_py_u64(static_cast<std::uint64_t>(v.*M)); });
}
template <class T, class U, U T::*M>
int set_unsigned(PyObject* self, PyObject* value, void* closure) {
    if (value == nullptr) return refuse_delete();
    U u = 0;
    if (!arg_unsigned<U>(value, attribute_name(closure), u)) return -1;
    return write_with<T>(self, u, [](T& v, U x) { v.*M = x; });
}

}  // namespace kavo_voice::binding
