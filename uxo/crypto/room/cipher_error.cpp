/*
 * Turns a CipherError into text: fixed for AlreadyBound, otherwise the wrapped CryptoError's own
 * text.
 */
#include "uxo/crypto/room/cipher_error.h"

namespace uxo::crypto {

std::string CipherError::fmt() const {
    if (kind_ == Kind::AlreadyBound) return "cipher is already bound to another room";
    return crypto_.fmt();
}

}  // namespace uxo::crypto
