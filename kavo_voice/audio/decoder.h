// KavoDecoder: the audio decoder class.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace kavo_voice {

PyTypeObject* decoder_type();

}  // namespace kavo_voice
