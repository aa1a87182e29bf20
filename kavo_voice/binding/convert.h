// Conversions between Python objects and native values. Each extractor returns false with a Python error set;
// the error texts name no argument (callers add "argument '<name>': " with prefix_argument_error, or use the
// arg_* forms below which do it for them).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "kavo_voice/binding/cell.h"
#include "kavo_voice/binding/signature.h"

namespace kavo_voice::binding {

// TypeError "'<given type>' object cannot be cast as '<expected>'".
PyObject* raise_cast_error(PyObject* given, const char* expected);

// An unsigned integer of up to 64 bits: any object with an integer index; negative or too large: OverflowError.
bool extract_u64(PyObject* object, std::uint64_t& out, std::uint64_t max);
template <class U>
bool extract_unsigned(PyObject* object, U& out) {
    std::uint64_t value = 0;
    if (!extract_u64(object, value, std::numeric_limits<U>::max())) return false;
    out = static_cast<U>(value);
    return true;
}
// Any object Python can turn into a float; stored as the 32-bit float nearest to it.
bool extract_f32(PyObject* object, float& out);
// Only a Python bool (or a numpy boolean).
bool extract_bool(PyObject* object, bool& out);
// Only str (subclasses included), as UTF-8.
bool extract_string(PyObject* object, std::string& out);
// Whether the object holds an integer that fits a signed 64-bit value through the index protocol (int, bool).
bool index_as_i64(PyObject* object, long long& out);

// A run of 32-bit float samples: a C-contiguous buffer of 32-bit floats (a numpy float32 array, an
// array('f')) is viewed in place; any other sequence except str is copied item by item.
class FloatSamples {
public:
    FloatSamples() = default;
    FloatSamples(const FloatSamples&) = delete;
    FloatSamples& operator=(const FloatSamples&) = delete;
    ~FloatSamples();
    bool extract(PyObject* object);
    std::span<const float> span() const { return view_; }

private:
    Py_buffer buffer_{};
    bool has_buffer_ = false;
    std::vector<float> copy_;
    std::span<const float> view_;
};

// bytes and bytearray are copied directly; any other sequence except str item by item (each 0..255).
bool extract_byte_vector(PyObject* object, std::vector<std::uint8_t>& out);
// A sequence except str of integers 0..65535.
bool extract_u16_vector(PyObject* object, std::vector<std::uint16_t>& out);

// The same extractors with the argument's name put in front of any error.
template <class U>
bool arg_unsigned(PyObject* object, const char* name, U& out) {
    if (extract_unsigned<U>(object, out)) return true;
    prefix_argument_error(name);
    return false;
}
inline bool arg_f32(PyObject* object, const char* name, float& out) {
    if (extract_f32(object, out)) return true;
    prefix_argument_error(name);
    return false;
}
inline bool arg_bool(PyObject* object, const char* name, bool& out) {
    if (extract_bool(object, out)) return true;
    prefix_argument_error(name);
    return false;
}
inline bool arg_string(PyObject* object, const char* name, std::string& out) {
    if (extract_string(object, out)) return true;
    prefix_argument_error(name);
    return false;
}
// An instance of T's class (the pointer to the object, borrowed), else TypeError naming the argument.
template <class T>
bool arg_instance(PyObject* object, const char* name) {
    if (is_instance<T>(object)) return true;
    raise_cast_error(object, ClassSlot<T>::name);
    prefix_argument_error(name);
    return false;
}

// Python values from native ones (new references).
inline PyObject* to_py(bool value) { return PyBool_FromLong(value ? 1 : 0); }
inline PyObject* to_py_u64(std::uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
inline PyObject* to_py_f64(double value) { return PyFloat_FromDouble(value); }
inline PyObject* to_py_str(const std::string& value) {
    return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
}
inline PyObject* to_py_bytes(std::span<const std::uint8_t> value) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(value.data()), static_cast<Py_ssize_t>(value.size()));
}
PyObject* to_py_float_list(std::span<const float> values);

}  // namespace kavo_voice::binding
