// The Python form of an awaitable's outcome, and the exception of a failure inside awaited work.
#include "kavo_voice/bridge/outcome.h"

#include "kavo_voice/error.h"

namespace kavo_voice::bridge {

namespace {

// The pending exception as an instance (new reference), its traceback attached; the error is cleared.
PyObject* take_exception() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
}

}  // namespace

PyObject* awaited_failure_type() {
    static PyObject* type = nullptr;
    if (type == nullptr) {
        type = PyErr_NewExceptionWithDoc("kavo_voice.AwaitedFailure",
                                         "Raised by an awaited operation of kavo_voice when an internal invariant broke.",
                                         PyExc_Exception, nullptr);
    }
    return type;
}

PyObject* make_result(Outcome& outcome, bool& is_error) {
    is_error = false;
    switch (outcome.kind) {
        case Outcome::Kind::Value: {
            PyObject* value = outcome.payload ? outcome.payload->to_python() : Py_NewRef(Py_None);
            if (value != nullptr) return value;
            outcome.payload.reset();  // no Python form: this awaitable fails, the item counts as delivered
            is_error = true;
            return take_exception();
        }
        case Outcome::Kind::Error:
            is_error = true;
            PendingError{outcome.message}.restore();
            return take_exception();
        case Outcome::Kind::End:
            is_error = true;
            return PyObject_CallNoArgs(PyExc_StopAsyncIteration);
        case Outcome::Kind::Failure: {
            is_error = true;
            PyObject* type = awaited_failure_type();
            if (type == nullptr) return take_exception();
            std::string text = "awaited operation failed: " + outcome.message;
            return PyObject_CallFunction(type, "s#", text.data(), static_cast<Py_ssize_t>(text.size()));
        }
    }
    return nullptr;
}

}  // namespace kavo_voice::bridge
