// KavoEncoder: the audio encoder class.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace kavo_voice {

PyTypeObject* encoder_type();

}  // namespace kavo_voice
