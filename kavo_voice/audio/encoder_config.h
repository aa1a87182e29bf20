// KavoAudioEncoderConfig: the encoder's settings.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace kavo_voice {

// Settings copied field by field into the engine config when a KavoEncoder is created; the bitrate
// initializer equals the mono default.
struct PyEncoderConfig {
    std::uint32_t sample_rate = 48000;
    std::uint32_t bitrate_bps = 32000;
    std::uint8_t packet_loss_perc = 15;
    bool stereo = false;
    bool application_voip = true;
};

PyTypeObject* encoder_config_type();

}  // namespace kavo_voice
