// KavoApmConfig: the settings of the audio-processing effect.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace kavo_voice {

struct PyApmConfig {
    bool echo_canceller = false;
    bool high_pass_filter = false;
    bool transient_suppressor = false;
    std::uint8_t noise_suppression_level = 0;
    std::uint8_t gain_controller_version = 0;
};

PyTypeObject* apm_config_type();

}  // namespace kavo_voice
