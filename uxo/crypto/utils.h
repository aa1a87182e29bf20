// Byte-level helpers of the encryption envelopes: the envelope magic, the kind bit that marks an encrypted voice
// datagram, and the count of values in a decrypted datagram's elements. Envelopes are read with the MessagePack
// codec's reader and written with its fixed-buffer writer.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace uxo::crypto {

// "KAVO", 0x01, "Qel": the first 8 bytes of every message and user-data envelope.
inline constexpr std::array<std::uint8_t, 8> kEnvelopeMagic = {'K', 'A', 'V', 'O', 0x01, 'Q', 'e', 'l'};

// A voice datagram kind with this bit set is an encrypted datagram.
inline constexpr std::uint8_t kEncryptedKindBit = 0x40;

inline bool has_envelope_magic(std::span<const std::uint8_t> value) {
    return value.size() >= kEnvelopeMagic.size() &&
           std::memcmp(value.data(), kEnvelopeMagic.data(), kEnvelopeMagic.size()) == 0;
}

namespace utils {

// The number of complete top-level values in `bytes` (containers with everything inside them count once), or none
// when the last one is incomplete or a marker 0xc1 appears.
std::optional<std::uint64_t> skip_values(std::span<const std::uint8_t> bytes);

}  // namespace utils

}  // namespace uxo::crypto
