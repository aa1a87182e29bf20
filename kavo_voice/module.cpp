// Entry point of the extension module kavo_voice.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "kavo_voice", "Voice rooms, audio engine and end-to-end encryption.", -1,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_kavo_voice() {
    PyObject* module = PyModule_Create(&module_def);
    if (module == nullptr) return nullptr;
    if (PyModule_AddStringConstant(module, "__version__", "1.0.0") < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
