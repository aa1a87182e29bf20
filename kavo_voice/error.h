// The module's exception KavoError and the conversions of every engine error into it.
//
// A PendingError holds only the formatted message: it can be made on any thread and is raised (turned into a
// KavoError instance with that message as its single argument) once the interpreter lock is held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "uxo/audio/pipeline.h"

namespace kavo_voice {

// The exception class (qualified name "kavo_voice.PyKavoError", exposed as KavoError), created on the first
// call and cached for the process's life. Null with an error set when the interpreter cannot create it.
PyObject* kavo_error_type();

struct PendingError {
    std::string message;
    // Sets the KavoError as the current exception; returns nullptr for `return err.restore();`.
    PyObject* restore() const;
};

// Sets a KavoError with the given message; returns nullptr.
PyObject* raise_kavo_error(const std::string& message);

// The bindings' own errors, in discriminant order. Variants that wrap a lower-level error carry its text.
struct VoiceError {
    enum class Kind {
        Token,
        Crypto,
        InvalidGatewayUrl,
        RoomNotInToken,
        CipherAlreadyBound,
        PoolShutDown,
        RoomClosed,
        JoinFailed,
        InvalidRpcFormat,
        InvalidMsgpack,
        PythonConversion,
    };
    Kind kind;
    std::string inner;  // the wrapped error's text, for the variants that carry one

    std::string fmt() const;
    PendingError into_py_err() const { return PendingError{fmt()}; }
};

// Errors of other layers that reach Python without passing through VoiceError.
PendingError key_error_to_py_err(const std::string& token_error_text);
PendingError crypto_error_to_py_err(const std::string& crypto_error_text);
PendingError pipeline_error_to_py_err(const uxo::audio::PipelineError& error);

}  // namespace kavo_voice
