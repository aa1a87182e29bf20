// KavoVadConfig: the settings of the voice activity effect (speech detector and volume gate thresholds).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "uxo/audio/pipeline.h"

namespace kavo_voice {

struct PyVadConfig {
    std::optional<uxo::audio::SensitivityRange> voice_activity;
    std::optional<uxo::audio::SensitivityRange> volume_gate;
};

PyTypeObject* vad_config_type();

}  // namespace kavo_voice
