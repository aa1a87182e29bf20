// CipherError: why a cipher could not give a room its crypto record: the room's Encryptor could not be built
// (a CryptoError), or the cipher belongs to another room.
#pragma once

#include <cstdint>
#include <string>

#include "uxo/crypto/crypto_error.h"
#include "vask/common/result.h"

namespace uxo::crypto {

class CipherError {
public:
    enum class Kind : std::uint8_t { Crypto, AlreadyBound };

    // The number of AlreadyBound, directly behind the CryptoError codes.
    static constexpr std::uint8_t kAlreadyBoundCode = 10;

    static CipherError crypto(CryptoError e) { return CipherError(Kind::Crypto, e); }
    static CipherError already_bound() { return CipherError(Kind::AlreadyBound, CryptoError::InvalidFormat); }

    Kind kind() const { return kind_; }
    // Meaningful for Kind::Crypto only.
    const CryptoError& crypto_error() const { return crypto_; }
    // The CryptoError's code, or kAlreadyBoundCode.
    std::uint8_t code() const { return kind_ == Kind::Crypto ? static_cast<std::uint8_t>(crypto_.code()) : kAlreadyBoundCode; }
    // The CryptoError's text, or "cipher is already bound to another room".
    std::string fmt() const;

    friend bool operator==(const CipherError& a, const CipherError& b) {
        return a.kind_ == b.kind_ && (a.kind_ == Kind::AlreadyBound || a.crypto_ == b.crypto_);
    }

private:
    CipherError(Kind kind, CryptoError crypto) : kind_(kind), crypto_(crypto) {}

    Kind kind_;
    CryptoError crypto_;
};

template <class T>
using CipherResult = vask::common::Result<T, CipherError>;

}  // namespace uxo::crypto
