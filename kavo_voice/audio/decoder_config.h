// KavoAudioDecoderConfig: the decoder's settings.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace kavo_voice {

// Plain settings held by each KavoAudioDecoderConfig; these initializers supply the values of
// constructor arguments that are left out.
struct PyDecoderConfig {
    std::uint64_t base_jitter_packets = 2;
    std::uint32_t sample_rate = 48000;
    std::uint16_t media_id = 0;
    bool stereo = false;
};

PyTypeObject* decoder_config_type();

}  // namespace kavo_voice
