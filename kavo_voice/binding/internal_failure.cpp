// The internal-failure exception class and how it is raised.
#include "kavo_voice/binding/internal_failure.h"

namespace kavo_voice::binding {

// The class is created on the first call and cached in the static. A failed creation leaves the
// static null, so the next call tries again.
PyObject* internal_failure_type() {
    static PyObject* type = nullptr;
    if (type == nullptr) {
        type = PyErr_NewExceptionWithDoc(
            "kavo_voice.InternalFailure",
            "Raised when an internal invariant of kavo_voice breaks. Derives from BaseException.",
            PyExc_BaseException, nullptr);
    }
    return type;
}

PyObject* raise_internal_failure(const std::string& message) {
    PyObject* type = internal_failure_type();
    // When the class cannot be created, the interpreter's error from that attempt stays pending
    // and the message is dropped.
    if (type == nullptr) return nullptr;
    PyErr_SetString(type, message.c_str());
    return nullptr;
}

}  // namespace kavo_voice::binding
