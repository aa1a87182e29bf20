// Builds the module's classes as heap types over PyType_FromSpec, and records each class's surface (methods,
// properties, argument and result types) for the typing stub.
//
// Every class built here: type name "builtins.<Name>", only base `object`, not subclassable, no instance
// dictionary, no weak references; without a constructor it is not instantiable. Docstrings start with the
// text signature generated from the same record that the argument parser follows.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <vector>

#include "kavo_voice/binding/cell.h"
#include "kavo_voice/binding/signature.h"

namespace kavo_voice::binding {

using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

struct MethodSpec {
    const Signature* signature;  // name, kind (Method or Static), params, result type
    FastMethod function;
    const char* doc;  // description after the text signature
};

struct PropertySpec {
    const char* name;
    getter get;
    setter set;  // null: read-only
    const char* type;
    const char* doc;
};

// A special method declared in the stub, e.g. {"__int__", "def __int__(self) -> int: ..."}.
struct StubLine {
    const char* text;
};

struct ClassSpec {
    const char* name;
    const char* doc;                   // description after the constructor's text signature
    const Signature* constructor;      // null: not instantiable
    newfunc tp_new = nullptr;          // required with a constructor
    int basicsize = 0;
    destructor tp_dealloc = nullptr;
    std::vector<MethodSpec> methods;
    std::vector<PropertySpec> properties;
    std::vector<PyType_Slot> extra_slots;  // repr, richcompare, nb_int, hash, ...
    std::vector<StubLine> stub_extra;      // special methods and class attributes for the stub
};

// Creates the class object (once; later calls return the cached one) and records its surface. Returns a
// borrowed reference, or null with an error set.
PyTypeObject* build_class(ClassSpec spec);

// Same, binding the class to native type T (its instances are Cell<T>).
template <class T>
PyTypeObject* build_class_for(ClassSpec spec, bool thread_bound = false) {
    if (ClassSlot<T>::type != nullptr) return ClassSlot<T>::type;
    ClassSlot<T>::name = spec.name;
    ClassSlot<T>::thread_bound = thread_bound;
    spec.basicsize = static_cast<int>(sizeof(Cell<T>));
    spec.tp_dealloc = &dealloc<T>;
    PyTypeObject* type = build_class(std::move(spec));
    ClassSlot<T>::type = type;
    return type;
}

// Typing-stub text of every class recorded so far, in registration order, with the module header.
std::string render_stub();

// Records an extra top-level stub line (module attributes such as __version__).
void record_stub_module_line(std::string line);

}  // namespace kavo_voice::binding
