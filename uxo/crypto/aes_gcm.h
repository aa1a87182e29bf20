// AES-256-GCM with a fixed key, 96-bit nonces and 128-bit tags, through libcrypto (which uses the processor's
// AES and carry-less multiplication instructions where present). The key schedule is done once; every seal or
// open only sets the nonce. Not thread-safe: one owner uses it at a time.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace uxo::crypto {

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;

using Nonce = std::array<std::uint8_t, kNonceLen>;

class Aes256Gcm {
public:
    explicit Aes256Gcm(std::span<const std::uint8_t, kKeyLen> key);
    ~Aes256Gcm();
    Aes256Gcm(Aes256Gcm&& other) noexcept;
    Aes256Gcm& operator=(Aes256Gcm&& other) noexcept;
    Aes256Gcm(const Aes256Gcm&) = delete;
    Aes256Gcm& operator=(const Aes256Gcm&) = delete;

    // Encrypts `plaintext` into `out` (same length; may be the same memory) and writes the tag.
    // False only when the primitive itself reports a failure.
    bool seal(const Nonce& nonce, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
              std::uint8_t* out, std::uint8_t* tag_out);

    // Decrypts `ciphertext` into `out` (same length) and checks the tag. On a mismatch the output is wiped and
    // the result is false.
    bool open(const Nonce& nonce, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext,
              const std::uint8_t* tag, std::uint8_t* out);

private:
    void release();

    void* enc_ = nullptr;  // EVP_CIPHER_CTX keyed for encryption
    void* dec_ = nullptr;  // EVP_CIPHER_CTX keyed for decryption
};

}  // namespace uxo::crypto
