// Key material of the end-to-end encryption: the master key derived from the room password, the per-sender
// key derived from the master key and the sender's salt, and the nonce of one sealed item.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "uxo/crypto/aes_gcm.h"
#include "uxo/crypto/crypto_error.h"

namespace uxo::crypto {

inline constexpr std::size_t kSaltLen = 32;

// The PBKDF2 salt of every master key: identical in every client and never sent. Clients with a different
// label cannot open each other's items, so this text must never change.
inline constexpr std::string_view kMasterKeyLabel = "kavo-voice-e2ee-master";
static_assert(kMasterKeyLabel.size() == 22);

inline constexpr std::uint32_t kMasterKeyIterations = 600000;
inline constexpr std::uint32_t kSenderKeyIterations = 600;

// 32 key bytes, wiped when the last holder lets go.
struct SecretKey {
    std::array<std::uint8_t, kKeyLen> bytes{};
    SecretKey() = default;
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    ~SecretKey();
};

// The shared, immutable master key; null when the room has no password.
using MasterKey = std::shared_ptr<const SecretKey>;

// PBKDF2-HMAC-SHA256 over the password bytes with the fixed label, 600000 iterations. Costly: run it once per
// password, never on the audio path.
MasterKey derive_master_key(std::span<const std::uint8_t> password);
MasterKey derive_master_key(std::string_view password);

// A master key from its 32 raw bytes (for callers that keep derived keys, and for tests).
MasterKey master_key_from_bytes(std::span<const std::uint8_t, kKeyLen> bytes);

// True when both keys are absent, or both present with equal bytes.
bool same_master_key(const MasterKey& a, const MasterKey& b);

// The AES-256-GCM cipher of one sender: keyed with PBKDF2-HMAC-SHA256(master key, salt, 600 iterations). The salt
// may have any length (a receiver takes what the envelope carries).
Aes256Gcm peer_cipher_init(const SecretKey& master_key, std::span<const std::uint8_t> salt);

// Bytes 0..3 the counter little-endian, byte 5 the channel number plus one, all others zero.
inline Nonce make_nonce(std::uint32_t counter, CryptoChannel channel) {
    Nonce n{};
    n[0] = static_cast<std::uint8_t>(counter);
    n[1] = static_cast<std::uint8_t>(counter >> 8);
    n[2] = static_cast<std::uint8_t>(counter >> 16);
    n[3] = static_cast<std::uint8_t>(counter >> 24);
    n[5] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(channel) + 1);
    return n;
}

}  // namespace uxo::crypto
