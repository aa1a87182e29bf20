/*
 * Builds, reads and identifies access keys. generate_access_key puts the version byte first, then
 * 31 random bytes, then their CRC-8. parse_access_key checks the length, the version and the check
 * byte, then turns bytes 1 to 32 into an Ed25519 key. key_id_of hashes that key's public half into
 * the key id.
 */
#include "vask/common/auth/access_key.h"

#include <openssl/sha.h>

#include <array>

#include "vask/common/wire/base64.h"
#include "vask/common/random.h"

namespace vask::common::auth {
namespace {
constexpr std::uint8_t kVersion = 0x01;
constexpr std::size_t kKeyLength = 33;
}  // namespace

std::uint8_t crc8(std::span<const std::uint8_t> data) {
    std::uint8_t crc = 0xFF;
    for (std::uint8_t b : data) {
        crc ^= b;
        for (int bit = 0; bit < 8; ++bit) {
            // Works one bit at a time: shift left, and XOR in 0x31 whenever the top bit was set
            // before the shift.
            crc = (crc & 0x80) ? static_cast<std::uint8_t>((crc << 1) ^ 0x31) : static_cast<std::uint8_t>(crc << 1);
        }
    }
    return crc;
}

std::string generate_access_key() {
    std::array<std::uint8_t, kKeyLength> raw{};
    raw[0] = kVersion;
    random::fill(std::span(raw).subspan(1, 31));
    // The check byte goes where the register would be compared next, so crc8 over bytes 1 to 32
    // together comes out 0; that is the test parse_access_key applies.
    raw[32] = crc8(std::span(raw).subspan(1, 31));
    return base64::encode_standard(raw);
}

std::string key_id_of(std::span<const std::uint8_t, 32> public_key) {
    std::array<std::uint8_t, SHA512_DIGEST_LENGTH> digest{};
    SHA512(public_key.data(), public_key.size(), digest.data());
    std::array<std::uint8_t, 9> id{};
    id[0] = kVersion;
    for (std::size_t i = 0; i < 8; ++i) {
        std::uint8_t folded = 0;
        // Folds the 64-byte digest to 8 bytes: output byte i is the XOR of digest bytes i, i+8,
        // ..., i+56.
        for (std::size_t j = i; j < digest.size(); j += 8) folded ^= digest[j];
        id[1 + i] = folded;
    }
    return base64::encode_standard(id);
}

Result<AccessKey, TokenError> parse_access_key(std::string_view text) {
    auto raw = base64::decode_standard(text);
    if (!raw) return fail(TokenError{TokenError::Kind::Base64, raw.error().to_string(), {}});
    const auto& b = *raw;
    if (b.size() != kKeyLength || b[0] != kVersion) return fail(TokenError::of(TokenError::Kind::InvalidFormat));
    const std::span<const std::uint8_t, 32> seed(b.data() + 1, 32);
    if (crc8(seed) != 0) return fail(TokenError::of(TokenError::Kind::InvalidFormat));
    auto key = SigningKey::ed25519_from_seed(seed);
    if (!key) return fail(TokenError::of(TokenError::Kind::InvalidFormat));
    AccessKey out{key_id_of(key->public_key()), std::move(*key)};
    return out;
}

}  // namespace vask::common::auth
