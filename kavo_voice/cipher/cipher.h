// KavoCipher: end-to-end encryption under a room password, bound to the one room it is first joined with.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "uxo/crypto/room/cipher_state.h"

namespace kavo_voice {

PyTypeObject* cipher_type();

// The shared state behind a KavoCipher object (the caller has checked the type).
std::shared_ptr<uxo::crypto::CipherState> cipher_state_of(PyObject* cipher);

}  // namespace kavo_voice
