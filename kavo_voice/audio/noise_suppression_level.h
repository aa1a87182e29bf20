// KavoNoiseSuppressionLevel: the noise suppression levels of the audio-processing effect.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace kavo_voice {

struct PyNoiseSuppressionLevel {
    std::uint8_t value;
};

PyTypeObject* noise_suppression_level_type();

}  // namespace kavo_voice
