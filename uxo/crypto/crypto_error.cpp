/*
 * Maps each error code to its fixed display text; only ApiFailed appends its carried status, so
 * status -3 gives a text ending in "with -3".
 */
#include "uxo/crypto/crypto_error.h"

namespace uxo::crypto {

std::string CryptoError::fmt() const {
    switch (code_) {
        case InvalidFormat: return "invalid format";
        case UnexpectedEndOfData: return "unexpected end of data";
        case ApiFailed: return "kavo api failed with " + std::to_string(api_status_);
        case RandomFailed: return "failed to get randomized value";
        case AuthenticationFailed: return "data authentication failed";
        case Replayed: return "data has been replayed, or is outside of the replay window";
        case UnencryptedDataInEncryptedRoom: return "received unecrypted data in an encrypted room";
        case EncryptedDataInUnencryptedRoom: return "received encrypted data in an unencrypted room";
        case MissingMasterKey: return "missing master key to decrypt data";
        case MissingPeerKey: return "missing peer key to decrypt data";
    }
    // Reached only for a stored value outside the named codes, which the byte-sized enum can hold.
    return "invalid format";
}

}  // namespace uxo::crypto
