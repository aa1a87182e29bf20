// The module's classes in registration order (the order of the module's attributes after KavoError).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

namespace kavo_voice {

struct RegisteredClass {
    const char* name;
    PyTypeObject* (*type)();
};

const std::vector<RegisteredClass>& registered_classes();

}  // namespace kavo_voice
