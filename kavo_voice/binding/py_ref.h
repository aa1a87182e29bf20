// Owning reference holder for PyObject pointers: releases its reference when it goes out of scope.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace kavo_voice::binding {

// The reference is dropped only on a thread that holds the interpreter lock. A thread that the interpreter ends
// while it waits for the lock (a daemon thread at exit: the interpreter finalized meanwhile) unwinds through our
// frames without the lock; a reference dropped there would free objects under the finalizing interpreter, so
// it is left behind instead (the process is ending).
class PyRef {
public:
    PyRef() = default;
    // Takes over a new reference (may be null).
    static PyRef steal(PyObject* object) { return PyRef(object); }
    // Adds a reference to a borrowed object.
    static PyRef borrow(PyObject* object) {
        Py_XINCREF(object);
        return PyRef(object);
    }
    PyRef(const PyRef& other) : object_(other.object_) { Py_XINCREF(object_); }
    PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    PyRef& operator=(PyRef other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~PyRef() {
        if (object_ != nullptr && PyGILState_Check()) Py_DECREF(object_);
    }

    PyObject* get() const { return object_; }
    // Hands the reference to the caller.
    PyObject* release() { return std::exchange(object_, nullptr); }
    explicit operator bool() const { return object_ != nullptr; }

private:
    explicit PyRef(PyObject* object) : object_(object) {}
    PyObject* object_ = nullptr;
};

}  // namespace kavo_voice::binding
