// KavoVadSensitivity: the attack and release thresholds of one detector of the voice activity effect.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "uxo/audio/pipeline.h"

namespace kavo_voice {

struct PyVadSensitivity {
    float attack_threshold = 0.9f;
    float release_threshold = 0.8f;
};

PyTypeObject* vad_sensitivity_type();

// Reads an optional threshold pair argument: a KavoVadSensitivity (copied) or None. False with the error set.
bool arg_sensitivity(PyObject* object, const char* name, std::optional<uxo::audio::SensitivityRange>& out);

// A new KavoVadSensitivity holding the range, or None (new reference).
PyObject* sensitivity_to_py(const std::optional<uxo::audio::SensitivityRange>& range);

}  // namespace kavo_voice
