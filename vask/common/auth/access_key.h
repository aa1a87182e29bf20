// Access keys: the secret from which an application signs its own room tokens. The text form is 44 characters
// of standard Base64 over 33 bytes: version 0x01, 31 random bytes and a CRC-8 check byte. Bytes 1 to 32 (the
// check byte included) are the Ed25519 seed; the key id is 0x01 followed by the SHA-512 digest of the public key
// folded to 8 bytes, in standard Base64 (12 characters).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vask/common/result.h"
#include "vask/common/auth/token.h"

namespace vask::common::auth {

struct AccessKey {
    std::string key_id;
    SigningKey key;  // always EdDSA
};

// CRC-8 with polynomial 0x31, initial value 0xFF, no reflection and no final XOR.
std::uint8_t crc8(std::span<const std::uint8_t> data);

// A new access-key text from the operating system's random source (throws RandomSourceError if it fails).
std::string generate_access_key();

// Reads an access-key text; refusals are TokenError Base64 or InvalidFormat.
Result<AccessKey, TokenError> parse_access_key(std::string_view text);

// The key id of an Ed25519 public key.
std::string key_id_of(std::span<const std::uint8_t, 32> public_key);

}  // namespace vask::common::auth
