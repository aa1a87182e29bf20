// KavoAudioDecoderConfig, KavoDecoder and KavoJitterStats.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace kavo_voice {

PyTypeObject* decoder_type();
PyTypeObject* decoder_config_type();
PyTypeObject* jitter_stats_type();

}  // namespace kavo_voice
