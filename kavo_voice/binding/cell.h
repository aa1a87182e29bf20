// The memory layout of every instance of the module's classes, and the per-object use check.
//
// An instance is a CellHeader (the Python object header, the use counter, the owning thread) followed by the
// native value. Methods reach the value only through a Use guard, which checks the thread binding of
// thread-bound classes and takes the object for shared or exclusive use for the duration of the call.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>

#include <new>
#include <string>
#include <utility>

#include "kavo_voice/binding/internal_failure.h"

namespace kavo_voice::binding {

struct CellHeader {
    PyObject ob_base;
    // 0: unused; n > 0: n shared users; -1: one exclusive user.
    Py_ssize_t borrow;
    // Identity of the creating thread (checked only for thread-bound classes).
    unsigned long owner;
    // Whether the native value has been constructed (and not yet destroyed).
    bool live;
};

template <class T>
struct Cell {
    CellHeader header;
    alignas(T) unsigned char storage[sizeof(T)];

    T* value() { return std::launder(reinterpret_cast<T*>(storage)); }
};

// Per native type: its Python class object and whether it is bound to its creating thread. Filled in when the
// class is built (type_builder.h).
template <class T>
struct ClassSlot {
    static inline PyTypeObject* type = nullptr;
    static inline const char* name = "";
    static inline bool thread_bound = false;
};


template <class T>
Cell<T>* cell_of(PyObject* object) {
    return reinterpret_cast<Cell<T>*>(object);
}

// Whether `object` is an instance of T's class.
template <class T>
bool is_instance(PyObject* object) {
    return ClassSlot<T>::type != nullptr && PyObject_TypeCheck(object, ClassSlot<T>::type);
}

// Makes a new Python object of `type` (T's class, or the type given to tp_new) holding `value`. Returns a new reference, or null with an error set.
template <class T>
PyObject* wrap_into(PyTypeObject* type, T value) {
    PyObject* object = type->tp_alloc(type, 0);
    if (object == nullptr) return nullptr;
    Cell<T>* cell = cell_of<T>(object);
    cell->header.borrow = 0;
    cell->header.owner = PyThread_get_thread_ident();
    new (cell->storage) T(std::move(value));
    cell->header.live = true;
    return object;
}

template <class T>
PyObject* wrap(T value) {
    PyTypeObject* type = ClassSlot<T>::type;
    if (type == nullptr) return raise_internal_failure(std::string("class ") + ClassSlot<T>::name + " is not registered");
    return wrap_into<T>(type, std::move(value));
}

// The tp_dealloc of T's class. The object is unreachable when this runs, so nothing can use its native value
// any more, on any thread: it is torn down on whatever thread releases the last reference (a garbage
// collection may run on any thread that holds the interpreter lock and free objects that another thread made).
// Only use is bound to the creating thread (Use below).
template <class T>
void dealloc(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    Cell<T>* cell = cell_of<T>(object);
    if (cell->header.live) {
        cell->header.live = false;
        cell->value()->~T();
    }
    type->tp_free(object);
    Py_DECREF(type);
}

enum class Access { Shared, Exclusive };

// Takes an object for one use. Check `ok()` (or the bool conversion) right after construction: on failure the
// Python error is set (thread binding: internal failure; use conflict: RuntimeError).
template <class T>
class Use {
public:
    Use(PyObject* object, Access access) : cell_(cell_of<T>(object)), access_(access) {
        if (ClassSlot<T>::thread_bound && cell_->header.owner != PyThread_get_thread_ident()) {
            raise_internal_failure(std::string(ClassSlot<T>::name) + " is unsendable, but sent to another thread");
            cell_ = nullptr;
            return;
        }
        Py_ssize_t& borrow = cell_->header.borrow;
        if (access == Access::Shared) {
            if (borrow < 0) {
                PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
                cell_ = nullptr;
                return;
            }
            ++borrow;
        } else {
            if (borrow != 0) {
                PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
                cell_ = nullptr;
                return;
            }
            borrow = -1;
        }
        if (!cell_->header.live) {
            release();
            raise_internal_failure(std::string(ClassSlot<T>::name) + " object is not initialised");
            cell_ = nullptr;
        }
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use() { release(); }

    bool ok() const { return cell_ != nullptr; }
    explicit operator bool() const { return ok(); }
    T* operator->() const { return cell_->value(); }
    T& operator*() const { return *cell_->value(); }

private:
    void release() {
        if (cell_ == nullptr) return;
        if (access_ == Access::Shared) {
            --cell_->header.borrow;
        } else {
            cell_->header.borrow = 0;
        }
    }
    Cell<T>* cell_;
    Access access_;
};

}  // namespace kavo_voice::binding
