// KavoGainControllerVersion: the gain controller versions of the audio-processing effect.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace kavo_voice {

struct PyGainControllerVersion {
    std::uint8_t value;
};

PyTypeObject* gain_controller_version_type();

}  // namespace kavo_voice
