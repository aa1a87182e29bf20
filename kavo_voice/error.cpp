// KavoError and the conversion of the bindings' own and the engines' errors into it.
#include "kavo_voice/error.h"

namespace kavo_voice {

PyObject* kavo_error_type() {
    // Cached for the process. If creation fails, the cache stays null and the next call tries
    // again.
    static PyObject* type = nullptr;
    // The dotted name gives the class __module__ "kavo_voice" and __name__ "PyKavoError". Its base
    // is Exception, so `except Exception` catches it.
    if (type == nullptr) {
        // An empty docstring (not None): the class documents nothing of its own.
        type = PyErr_NewExceptionWithDoc("kavo_voice.PyKavoError", "", PyExc_Exception, nullptr);
    }
    return type;
}

PyObject* PendingError::restore() const {
    PyObject* type = kavo_error_type();
    if (type == nullptr) return nullptr;
    // Decodes the message as UTF-8. Bytes that are not valid UTF-8 make this fail, and the
    // decoding error is left as the pending exception instead of a KavoError.
    PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
    if (text == nullptr) return nullptr;
    // One argument, the message: args == (message,) and str(e) == message.
    PyErr_SetObject(type, text);
    Py_DECREF(text);
    return nullptr;
}

PyObject* raise_kavo_error(const std::string& message) { return PendingError{message}.restore(); }

std::string VoiceError::fmt() const {
    // Token and Crypto pass the wrapped text unchanged. For example, JoinFailed with inner
    // "timeout" gives "failed to join room: timeout".
    switch (kind) {
        case Kind::Token: return inner;
        case Kind::Crypto: return inner;
        case Kind::InvalidGatewayUrl: return "invalid gateway URL: " + inner;
        case Kind::RoomNotInToken: return "token does not contain the specified room name";
        case Kind::CipherAlreadyBound: return "cipher is already bound to another room";
        case Kind::PoolShutDown: return "connection pool has been shut down";
        case Kind::RoomClosed: return "room has been closed";
        case Kind::JoinFailed: return "failed to join room: " + inner;
        case Kind::InvalidRpcFormat: return "invalid rpc format: " + inner;
        case Kind::InvalidMsgpack: return "invalid msgpack format: " + inner;
        case Kind::PythonConversion: return "failed to pythonize rpc: " + inner;
    }
    // Reached only for a kind value outside the enumeration, which then shows just the inner text.
    return inner;
}

PendingError key_error_to_py_err(const std::string& token_error_text) {
    // For example, a token error "expired" becomes "invalid access key: expired".
    return PendingError{"invalid access key: " + token_error_text};
}

PendingError crypto_error_to_py_err(const std::string& crypto_error_text) { return PendingError{crypto_error_text}; }

PendingError pipeline_error_to_py_err(const uxo::audio::PipelineError& error) { return PendingError{error.message()}; }

}  // namespace kavo_voice
