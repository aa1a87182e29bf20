// KavoTokenGenerator: an access key that signs room tokens.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace kavo_voice {

PyTypeObject* token_generator_type();

}  // namespace kavo_voice
