// KavoCryptoPeerStatus: a peer's encryption status as the cipher judges it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "uxo/crypto/decryption.h"

namespace kavo_voice {

struct PyCryptoPeerStatus {
    std::int8_t value;
};

PyTypeObject* crypto_peer_status_type();

// A new KavoCryptoPeerStatus object of the status (new reference).
PyObject* make_crypto_peer_status(uxo::crypto::PeerStatus status);

}  // namespace kavo_voice
