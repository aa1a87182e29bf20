// RPC values between Python and MessagePack (see rpc_value.h for the correspondence).
#include "kavo_voice/rooms/rpc_value.h"

#include <cstdint>
#include <string>

#include "kavo_voice/binding/py_ref.h"
#include "kavo_voice/error.h"
#include "vask/common/msgpack/writer.h"
#include "vask/common/protocol/reader.h"
#include "vask/common/rpc/frame/reader.h"

namespace kavo_voice {

using binding::PyRef;
using vask::common::BytesMut;
namespace mp = vask::common::msgpack;
namespace protocol = vask::common::protocol;

namespace {

// ---------------------------------------------------------------------------------------------------------
// MessagePack to Python

struct ReadFailure {
    // Selects the KavoError text prefix: invalid MessagePack, or a failed Python conversion.
    VoiceError::Kind kind;
    std::string reason;
};

// Reads one value recursively from a single protocol reader. Only the innermost failing step calls
// fail. Outer levels just pass the null up, so failure_ keeps the first cause.
class FrameToPython {
public:
    explicit FrameToPython(std::span<const std::uint8_t> frame) : reader_(frame, protocol::DecodeOptions{}) {}

    // A new reference, or null with `failure` filled (no Python error left set).
    PyObject* value(std::size_t level) {
        // rpc_to_python starts at level 1, and each array or map element goes one level deeper.
        // For example, a value inside 1024 nested arrays sits at level 1025 and is refused.
        if (level > kRpcDepthLimit) return fail(VoiceError::Kind::InvalidMsgpack, "depth limit exceeded");
        auto token = reader_.read_token();
        if (!token) return fail(VoiceError::Kind::InvalidMsgpack, token.error().message());
        const protocol::Token& t = *token;
        switch (t.family) {
            case protocol::Family::Nil: Py_RETURN_NONE;
            case protocol::Family::Bool: return checked(PyBool_FromLong(t.b ? 1 : 0));
            case protocol::Family::UInt: return checked(PyLong_FromUnsignedLongLong(t.u));
            case protocol::Family::Int: return checked(PyLong_FromLongLong(t.i));
            case protocol::Family::F32:
            case protocol::Family::F64: return checked(PyFloat_FromDouble(t.f));
            case protocol::Family::Str: return text(t.bytes);
            case protocol::Family::Bin: return checked(bytes(t.bytes));
            case protocol::Family::Ext: {
                PyObject* data = bytes(t.bytes);
                if (data == nullptr) return checked(nullptr);
                // The "N" format hands data's reference to the tuple, so data is not released here
                // on success.
                return checked(Py_BuildValue("(iN)", static_cast<int>(t.ext_type), data));
            }
            case protocol::Family::Array: return array(t.u, level);
            case protocol::Family::Map: return map(t.u, level);
            // A reserved marker leaves the switch and is reported as a wrong marker.
            case protocol::Family::Reserved: break;
        }
        return fail(VoiceError::Kind::InvalidMsgpack, vask::common::rpc::RpcDecodeError::wrong_marker(t.marker).message());
    }

    const ReadFailure& failure() const { return failure_; }

private:
    PyObject* fail(VoiceError::Kind kind, std::string reason) {
        failure_ = ReadFailure{kind, std::move(reason)};
        return nullptr;
    }

    // A failure of the interpreter itself (memory) is a conversion failure with the interpreter's text.
    PyObject* checked(PyObject* made) {
        if (made != nullptr) return made;
        return fail(VoiceError::Kind::PythonConversion, take_python_error());
    }

    // Turns the pending Python exception into its str() text, or "conversion failed" when that
    // text cannot be had. It then clears and releases everything, so value() returns with no
    // Python error set.
    static std::string take_python_error() {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        std::string text = "conversion failed";
        if (value != nullptr) {
            PyRef str = PyRef::steal(PyObject_Str(value));
            const char* utf8 = str ? PyUnicode_AsUTF8(str.get()) : nullptr;
            if (utf8 != nullptr) text = utf8;
        }
        PyErr_Clear();
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        return text;
    }

    static PyObject* bytes(std::span<const std::uint8_t> data) {
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size()));
    }

    // A str when the bytes are UTF-8, else bytes.
    PyObject* text(std::span<const std::uint8_t> data) {
        PyObject* decoded = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(data.data()),
                                                 static_cast<Py_ssize_t>(data.size()), "strict");
        if (decoded != nullptr) return decoded;
        // Only a UTF-8 decoding error falls back to bytes. Any other error, such as memory, stays
        // a conversion failure.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return checked(nullptr);
        PyErr_Clear();
        return checked(bytes(data));
    }

    // Every element takes at least one byte: a count beyond the bytes left is cut off, and refused before a
    // list of that size is made.
    bool count_fits(std::uint64_t count, std::uint64_t bytes_each) {
        // Dividing the remaining bytes avoids overflow in count * bytes_each. For example, with 3
        // bytes left, a map count of 2 gives 2 > 3/2 = 1 and is refused, while an array count of 3
        // passes.
        if (count <= reader_.remaining() / bytes_each) return true;
        fail(VoiceError::Kind::InvalidMsgpack, vask::common::rpc::RpcDecodeError::end_of_marker().message());
        return false;
    }

    PyObject* array(std::uint64_t count, std::size_t level) {
        if (!count_fits(count, 1)) return nullptr;
        // The list is made at full size with empty slots. If an element fails, PyRef releases the
        // partly filled list.
        PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(count)));
        if (!list) return checked(nullptr);
        for (std::uint64_t i = 0; i < count; ++i) {
            PyObject* item = value(level + 1);
            if (item == nullptr) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
        }
        return list.release();
    }

    PyObject* map(std::uint64_t count, std::size_t level) {
        if (!count_fits(count, 2)) return nullptr;
        PyRef dict = PyRef::steal(PyDict_New());
        if (!dict) return checked(nullptr);
        for (std::uint64_t i = 0; i < count; ++i) {
            // The key is read before its value, in the order MessagePack stores map entries.
            PyRef key = PyRef::steal(value(level + 1));
            if (!key) return nullptr;
            PyRef item = PyRef::steal(value(level + 1));
            if (!item) return nullptr;
            // A key that cannot be a dict key (a list, a dict) is a conversion failure; a repeated key keeps
            // its last value.
            if (PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return checked(nullptr);
        }
        return dict.release();
    }

    protocol::Reader reader_;
    ReadFailure failure_{VoiceError::Kind::InvalidMsgpack, ""};
};

// ---------------------------------------------------------------------------------------------------------
// Python to MessagePack

class PythonToMsgpack {
public:
    explicit PythonToMsgpack(BytesMut& out) : out_(out) {}

    // False with a Python exception set. An encoder failure (a length MessagePack cannot hold) is remembered
    // and reported after the whole value has been read, so that a conversion error anywhere comes first.
    bool value(PyObject* object) {
        // Type checks run from the cheapest to the most general. The abstract Sequence and Mapping
        // checks come last, because they may run Python code.
        if (object == Py_None) {
            mp::write_nil(out_);
            return true;
        }
        // bool must be tested before int, since True and False are also ints and would otherwise
        // be written as integers.
        if (PyBool_Check(object)) {
            mp::write_bool(out_, object == Py_True);
            return true;
        }
        if (PyLong_Check(object)) return integer(object);
        if (PyList_Check(object) || PyTuple_Check(object)) return sequence(object);
        if (PyDict_Check(object)) return mapping(object);
        if (PyUnicode_Check(object)) {
            Py_ssize_t size = 0;
            const char* data = PyUnicode_AsUTF8AndSize(object, &size);
            if (data == nullptr) return false;
            // A header that is too long returns true, so reading goes on for conversion errors.
            // The string's bytes are not appended; python_to_msgpack later reports the remembered
            // failure.
            if (!header(&mp::write_str_header, static_cast<std::uint64_t>(size), "string")) return true;
            append(data, static_cast<std::size_t>(size));
            return true;
        }
        if (PyBytes_Check(object) || PyByteArray_Check(object)) {
            const char* data = PyBytes_Check(object) ? PyBytes_AS_STRING(object) : PyByteArray_AS_STRING(object);
            Py_ssize_t size = PyBytes_Check(object) ? PyBytes_GET_SIZE(object) : PyByteArray_GET_SIZE(object);
            if (!header(&mp::write_bin_header, static_cast<std::uint64_t>(size), "byte string")) return true;
            append(data, static_cast<std::size_t>(size));
            return true;
        }
        if (PyFloat_Check(object)) {
            mp::write_f64(out_, PyFloat_AS_DOUBLE(object));
            return true;
        }
        // Sets and frozensets become arrays in their iteration order.
        if (PyAnySet_Check(object)) return sequence(object);
        PyObject* abc = collections_abc();
        if (abc == nullptr) return false;
        int is_sequence = PyObject_IsInstance(object, sequence_class_);
        if (is_sequence < 0) return false;
        if (is_sequence) return sequence(object);
        int is_mapping = PyObject_IsInstance(object, mapping_class_);
        if (is_mapping < 0) return false;
        if (is_mapping) return mapping(object);
        PyErr_Format(PyExc_TypeError, "unsupported type %s", Py_TYPE(object)->tp_name);
        return false;
    }

    const std::string& encode_failure() const { return encode_failure_; }

private:
    bool integer(PyObject* object) {
        int overflow = 0;
        // Values within signed 64 bits are written as signed integers. Below that range the value
        // is refused. Above it, the unsigned range is tried. For example, 2**63 sets overflow to 1
        // and is written as the unsigned 9223372036854775808, while 2**64 fails both conversions.
        long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
        if (value == -1 && PyErr_Occurred()) return false;
        if (overflow == 0) {
            mp::write_int(out_, value);
            return true;
        }
        if (overflow < 0) {
            PyErr_SetString(PyExc_OverflowError, "int too small to convert (below -2**63)");
            return false;
        }
        unsigned long long big = PyLong_AsUnsignedLongLong(object);
        if (big == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_SetString(PyExc_OverflowError, "int too big to convert (above 2**64 - 1)");
            return false;
        }
        mp::write_uint(out_, big);
        return true;
    }

    // Elements in the object's iteration order, read into a snapshot first so that the count in the header
    // is the count written.
    bool sequence(PyObject* object) {
        // An exact tuple is used as it is. Anything else is copied into a tuple first, so the
        // element count cannot change between the header and the elements.
        PyRef items = PyTuple_CheckExact(object) ? PyRef::borrow(object) : PyRef::steal(PySequence_Tuple(object));
        if (!items) return false;
        Py_ssize_t n = PyTuple_GET_SIZE(items.get());
        bool writing = header(&mp::write_array_header, static_cast<std::uint64_t>(n), "array");
        // The interpreter's recursion guard turns deeply nested containers into a RecursionError
        // instead of exhausting the C stack.
        if (Py_EnterRecursiveCall(" while converting an RPC value")) return false;
        bool ok = true;
        for (Py_ssize_t i = 0; i < n && ok; ++i) ok = element(PyTuple_GET_ITEM(items.get(), i), writing);
        Py_LeaveRecursiveCall();
        return ok;
    }

    bool mapping(PyObject* object) {
        PyRef items = PyRef::steal(PyMapping_Items(object));
        if (!items) return false;
        Py_ssize_t n = PyList_GET_SIZE(items.get());
        bool writing = header(&mp::write_map_header, static_cast<std::uint64_t>(n), "map");
        if (Py_EnterRecursiveCall(" while converting an RPC value")) return false;
        bool ok = true;
        for (Py_ssize_t i = 0; i < n && ok; ++i) {
            PyObject* pair = PyList_GET_ITEM(items.get(), i);
            // items() of an arbitrary mapping may yield anything, so each entry is checked to be a
            // 2-tuple before it is indexed.
            if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
                PyErr_SetString(PyExc_TypeError, "a mapping's items() must give (key, value) pairs");
                ok = false;
                break;
            }
            ok = element(PyTuple_GET_ITEM(pair, 0), writing) && element(PyTuple_GET_ITEM(pair, 1), writing);
        }
        Py_LeaveRecursiveCall();
        return ok;
    }

    // Converts an element; once the encoder has failed, elements are still read (for conversion errors) but
    // nothing more is kept.
    bool element(PyObject* item, bool writing) {
        if (writing) return value(item);
        // After an encoder failure, each element is converted into a throwaway buffer. That inner
        // writer's own encoder failure is ignored; only Python errors still stop the conversion.
        BytesMut scratch;
        PythonToMsgpack inner(scratch);
        return inner.value(item);
    }

    // Writes a header with the codec's writer for its kind (shortest form). False (nothing written, the
    // failure remembered) when the length does not fit 32 bits.
    bool header(void (*write)(BytesMut&, std::size_t), std::uint64_t length, const char* what) {
        // 4294967295 is the largest length a MessagePack header can hold. Only the first oversized
        // item is described.
        if (length > 0xFFFFFFFFull) {
            if (encode_failure_.empty()) {
                encode_failure_ = std::string(what) + " of " + std::to_string(length) +
                                  " does not fit a MessagePack length (at most 4294967295)";
            }
            return false;
        }
        write(out_, static_cast<std::size_t>(length));
        return true;
    }

    void append(const char* data, std::size_t size) {
        out_.insert(out_.end(), reinterpret_cast<const std::uint8_t*>(data),
                    reinterpret_cast<const std::uint8_t*>(data) + size);
    }

    // collections.abc's Sequence and Mapping, imported once and kept.
    PyObject* collections_abc() {
        // The classes are cached in static members shared by every writer and kept for the life of
        // the process. sequence_class_ is set last, so a non-null value means both classes are
        // cached.
        if (sequence_class_ != nullptr) return sequence_class_;
        PyRef module = PyRef::steal(PyImport_ImportModule("collections.abc"));
        if (!module) return nullptr;
        PyObject* sequence = PyObject_GetAttrString(module.get(), "Sequence");
        if (sequence == nullptr) return nullptr;
        PyObject* mapping = PyObject_GetAttrString(module.get(), "Mapping");
        if (mapping == nullptr) {
            Py_DECREF(sequence);
            return nullptr;
        }
        mapping_class_ = mapping;
        sequence_class_ = sequence;
        return sequence_class_;
    }

    BytesMut& out_;
    std::string encode_failure_;
    static inline PyObject* sequence_class_ = nullptr;
    static inline PyObject* mapping_class_ = nullptr;
};

}  // namespace

PyObject* rpc_to_python(std::span<const std::uint8_t> frame) {
    FrameToPython reader(frame);
    PyObject* value = reader.value(1);
    if (value != nullptr) return value;
    // The recorded failure becomes a KavoError set as the current exception, and the call yields
    // null.
    return VoiceError{reader.failure().kind, reader.failure().reason}.into_py_err().restore();
}

bool python_to_msgpack(PyObject* value, BytesMut& out) {
    PythonToMsgpack writer(out);
    if (!writer.value(value)) return false;
    // The encoder failure is checked only after the whole value converted, so a TypeError or
    // OverflowError anywhere is reported in its place.
    if (!writer.encode_failure().empty()) {
        VoiceError{VoiceError::Kind::InvalidRpcFormat, writer.encode_failure()}.into_py_err().restore();
        return false;
    }
    return true;
}

bool python_to_rpc_frame(PyObject* value, BytesMut& out) {
    if (!python_to_msgpack(value, out)) return false;
    // The check decodes the whole of `out`. The written bytes stay in `out` even when the frame is
    // refused.
    auto frame = vask::common::rpc::frame::decode_message(out);
    if (!frame) {
        VoiceError{VoiceError::Kind::InvalidRpcFormat, frame.error().message()}.into_py_err().restore();
        return false;
    }
    return true;
}

}  // namespace kavo_voice
