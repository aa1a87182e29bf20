// Conversions between Python objects and native values for method arguments and results.
#include "kavo_voice/binding/convert.h"

#include <cstring>

#include "kavo_voice/binding/py_ref.h"

namespace kavo_voice::binding {

// Returns null so a caller can raise and return in one statement.
PyObject* raise_cast_error(PyObject* given, const char* expected) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be cast as '%s'", _PyType_Name(Py_TYPE(given)), expected);
    return nullptr;
}

// PyNumber_Index accepts int, bool and objects with __index__, and rejects float with a TypeError.
// With max 255, 255 passes and 256 raises "int too big to convert".
bool extract_u64(PyObject* object, std::uint64_t& out, std::uint64_t max) {
    PyRef index = PyRef::steal(PyNumber_Index(object));
    if (!index) return false;
    int sign = _PyLong_Sign(index.get());
    // The sign is checked first so a negative number gets its own message instead of the
    // conversion's error.
    if (sign < 0) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative int to unsigned");
        return false;
    }
    unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    // -1 is also a valid result, so only a set error marks failure; ints above 2**64-1 fail here.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    if (value > max) {
        PyErr_SetString(PyExc_OverflowError, "int too big to convert");
        return false;
    }
    out = value;
    return true;
}

// PyFloat_AsDouble takes a float, an int or any object with __float__; 0.1 is stored as the
// nearest 32-bit float, about 0.100000001.
bool extract_f32(PyObject* object, float& out) {
    double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) return false;
    out = static_cast<float>(value);
    return true;
}

namespace {
// The type name is compared as text, so numpy need not be imported; either spelling is accepted.
bool is_numpy_bool(PyObject* object) {
    const char* name = Py_TYPE(object)->tp_name;
    return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}
}  // namespace

// Only the two bool singletons pass directly, so the int 1 is refused with "'int' object cannot be
// cast as 'bool'".
bool extract_bool(PyObject* object, bool& out) {
    if (object == Py_True || object == Py_False) {
        out = object == Py_True;
        return true;
    }
    if (is_numpy_bool(object)) {
        int truth = PyObject_IsTrue(object);
        if (truth < 0) return false;
        out = truth != 0;
        return true;
    }
    raise_cast_error(object, "bool");
    return false;
}

bool extract_string(PyObject* object, std::string& out) {
    if (!PyUnicode_Check(object)) {
        raise_cast_error(object, "str");
        return false;
    }
    Py_ssize_t size = 0;
    // The size is taken with the data so embedded NUL characters are kept; a str that cannot be
    // encoded as UTF-8 fails here with its error set.
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) return false;
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

// Unlike the other extractors this returns false with no error set, clearing any it caused, so a
// caller can answer NotImplemented: a float, or an int like 2**70 that overflows, gives false.
bool index_as_i64(PyObject* object, long long& out) {
    if (!PyIndex_Check(object)) return false;
    PyRef index = PyRef::steal(PyNumber_Index(object));
    if (!index) {
        PyErr_Clear();
        return false;
    }
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (overflow != 0 || (value == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    out = value;
    return true;
}

namespace {

// The sequence check shared by the vector extractors: str is refused with its own text, a non-sequence with
// the cast error.
PyObject* as_fast_sequence(PyObject* object) {
    // str is a sequence of characters, so it is refused before the generic sequence check would
    // accept it.
    if (PyUnicode_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
        return nullptr;
    }
    if (!PySequence_Check(object)) {
        raise_cast_error(object, "Sequence");
        return nullptr;
    }
    // The result is a list or tuple (a new reference) whose items can be read directly.
    return PySequence_Fast(object, "expected a sequence");
}

// An optional native or little-endian prefix is skipped, so "f" and "<f" match while ">f" does not
// and falls back to copying.
bool is_float32_format(const char* format) {
    if (format == nullptr) return false;
    if (format[0] == '<' || format[0] == '=' || format[0] == '@') ++format;
    return std::strcmp(format, "f") == 0;
}

}  // namespace

FloatSamples::~FloatSamples() {
    if (has_buffer_) PyBuffer_Release(&buffer_);
}

// Buffers that fail any check fall back to the item-by-item copy, so a big-endian or sliced array
// still converts, only more slowly.
bool FloatSamples::extract(PyObject* object) {
    if (!PyUnicode_Check(object) && !PyBytes_Check(object) && !PyByteArray_Check(object) &&
        PyObject_CheckBuffer(object)) {
        // Requesting C-contiguous memory makes a strided view such as arr[::2] fail here; the
        // error is cleared and the copy path is tried.
        if (PyObject_GetBuffer(object, &buffer_, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) == 0) {
            if (buffer_.itemsize == 4 && is_float32_format(buffer_.format)) {
                has_buffer_ = true;
                // The span points into the exporter's memory, kept alive by buffer_ until the
                // destructor releases it; 1920 bytes give 480 samples.
                view_ = std::span<const float>(static_cast<const float*>(buffer_.buf),
                                               static_cast<std::size_t>(buffer_.len / 4));
                return true;
            }
            // A float64 array (itemsize 8) lands here: the buffer is released before falling back,
            // so the destructor does not release it twice.
            PyBuffer_Release(&buffer_);
        } else {
            PyErr_Clear();
        }
    }
    PyRef fast = PyRef::steal(as_fast_sequence(object));
    if (!fast) return false;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    PyObject** items = PySequence_Fast_ITEMS(fast.get());
    copy_.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = items[i];
        double value;
        // Exact floats are read without a call; other items go through PyFloat_AsDouble, which can
        // fail.
        if (PyFloat_CheckExact(item)) {
            value = PyFloat_AS_DOUBLE(item);
        } else {
            value = PyFloat_AsDouble(item);
            // On failure view_ stays unset and copy_ holds only the items before the failing one.
            if (value == -1.0 && PyErr_Occurred()) return false;
        }
        copy_[static_cast<std::size_t>(i)] = static_cast<float>(value);
    }
    // view_ refers to copy_, so copy_ must not be resized while the span is in use.
    view_ = copy_;
    return true;
}

bool extract_byte_vector(PyObject* object, std::vector<std::uint8_t>& out) {
    if (PyBytes_Check(object)) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object));
        out.assign(data, data + PyBytes_GET_SIZE(object));
        return true;
    }
    if (PyByteArray_Check(object)) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(object));
        out.assign(data, data + PyByteArray_GET_SIZE(object));
        return true;
    }
    PyRef fast = PyRef::steal(as_fast_sequence(object));
    if (!fast) return false;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    PyObject** items = PySequence_Fast_ITEMS(fast.get());
    // On a failing item `out` keeps its new length, with zeros after the items already read, so
    // callers must discard it when false is returned.
    out.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::uint8_t value = 0;
        // Each item must be 0..255; 256 raises OverflowError without naming its position.
        if (!extract_unsigned<std::uint8_t>(items[i], value)) return false;
        out[static_cast<std::size_t>(i)] = value;
    }
    return true;
}

bool extract_u16_vector(PyObject* object, std::vector<std::uint16_t>& out) {
    PyRef fast = PyRef::steal(as_fast_sequence(object));
    if (!fast) return false;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    PyObject** items = PySequence_Fast_ITEMS(fast.get());
    out.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::uint16_t value = 0;
        // Each item must be 0..65535, so 65536 raises OverflowError.
        if (!extract_unsigned<std::uint16_t>(items[i], value)) return false;
        out[static_cast<std::size_t>(i)] = value;
    }
    return true;
}

PyObject* to_py_float_list(std::span<const float> values) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Each float widens to a double exactly.
        PyObject* item = PyFloat_FromDouble(values[i]);
        if (item == nullptr) {
            // Dropping the list releases the items already stored; the slots not yet filled are
            // still null.
            Py_DECREF(list);
            return nullptr;
        }
        // PyList_SET_ITEM takes over the item's reference, so no separate decrement follows.
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

}  // namespace kavo_voice::binding
