/*
 * Wraps libcrypto's AES-256-GCM in a class holding two contexts, both keyed once at construction:
 * one for sealing and one for opening. Each seal or open re-initialises its context with only the
 * nonce and feeds the associated data with no output. It then feeds the payload in int-sized
 * chunks, finishes, and gets or checks the 16-byte tag. A moved-from or released object holds null
 * contexts, and seal and open return false on those.
 */
#include "uxo/crypto/aes_gcm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <new>
#include <stdexcept>

namespace uxo::crypto {

namespace {

// Fetched once: an explicit fetch spares libcrypto the implicit algorithm look-up on every context set-up.
const EVP_CIPHER* aes_256_gcm() {
    // If this lambda throws, the static stays uninitialised, so the next call tries the fetch
    // again.
    static const EVP_CIPHER* cipher = [] {
        EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
        if (fetched == nullptr) throw std::runtime_error("AES-256-GCM is not available in libcrypto");
        return fetched;
    }();
    return cipher;
}

EVP_CIPHER_CTX* make_ctx(bool encrypt, const std::uint8_t* key) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) throw std::bad_alloc();
    // The key is set up only here; passing no IV leaves the nonce for seal and open to set on each
    // message.
    int ok = encrypt ? EVP_EncryptInit_ex(ctx, aes_256_gcm(), nullptr, key, nullptr)
                     : EVP_DecryptInit_ex(ctx, aes_256_gcm(), nullptr, key, nullptr);
    if (ok != 1) {
        EVP_CIPHER_CTX_free(ctx);
        throw std::runtime_error("AES-256-GCM key set-up failed");
    }
    return ctx;
}

// This is the largest multiple of 16 that fits in an int: with a 32-bit int, 2147483647 rounds
// down to 2147483632.
constexpr std::size_t kMaxChunk = static_cast<std::size_t>(INT_MAX) & ~std::size_t{15};

// EVP takes int lengths: feed longer inputs in chunks (GCM is a stream mode, so chunking is transparent).
bool update(EVP_CIPHER_CTX* ctx, bool encrypt, std::uint8_t* out, const std::uint8_t* in, std::size_t len) {
    while (len > 0) {
        std::size_t chunk = len < kMaxChunk ? len : kMaxChunk;
        int written = 0;
        int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &written, in, static_cast<int>(chunk))
                         : EVP_DecryptUpdate(ctx, out, &written, in, static_cast<int>(chunk));
        if (ok != 1) return false;
        // A null output marks associated data, which produces no bytes to advance past.
        if (out != nullptr) out += written;
        in += chunk;
        len -= chunk;
    }
    return true;
}

}  // namespace

Aes256Gcm::Aes256Gcm(std::span<const std::uint8_t, kKeyLen> key) {
    enc_ = make_ctx(true, key.data());
    try {
        dec_ = make_ctx(false, key.data());
    } catch (...) {
        // Frees the encryption context made above before rethrowing, because the destructor does
        // not run for a constructor that throws.
        release();
        throw;
    }
}

Aes256Gcm::~Aes256Gcm() { release(); }

// The source is left with null contexts, so its seal and open return false instead of sharing
// these contexts.
Aes256Gcm::Aes256Gcm(Aes256Gcm&& other) noexcept : enc_(other.enc_), dec_(other.dec_) {
    other.enc_ = nullptr;
    other.dec_ = nullptr;
}

Aes256Gcm& Aes256Gcm::operator=(Aes256Gcm&& other) noexcept {
    if (this != &other) {
        release();
        enc_ = other.enc_;
        dec_ = other.dec_;
        other.enc_ = nullptr;
        other.dec_ = nullptr;
    }
    return *this;
}

void Aes256Gcm::release() {
    // EVP_CIPHER_CTX_free wipes the key schedule.
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(enc_));
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(dec_));
    enc_ = nullptr;
    dec_ = nullptr;
}

bool Aes256Gcm::seal(const Nonce& nonce, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                     std::uint8_t* out, std::uint8_t* tag_out) {
    auto* ctx = static_cast<EVP_CIPHER_CTX*>(enc_);
    if (ctx == nullptr) return false;
    // Only the nonce is passed, so the key schedule from construction is kept and the context
    // starts a new message.
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
    if (!update(ctx, true, nullptr, aad.data(), aad.size())) return false;
    if (!update(ctx, true, out, plaintext.data(), plaintext.size())) return false;
    int tail = 0;
    if (EVP_EncryptFinal_ex(ctx, out + plaintext.size(), &tail) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), tag_out) == 1;
}

bool Aes256Gcm::open(const Nonce& nonce, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext,
                     const std::uint8_t* tag, std::uint8_t* out) {
    auto* ctx = static_cast<EVP_CIPHER_CTX*>(dec_);
    if (ctx == nullptr) return false;
    bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
              update(ctx, false, nullptr, aad.data(), aad.size()) &&
              update(ctx, false, out, ciphertext.data(), ciphertext.size()) &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen),
                                  const_cast<std::uint8_t*>(tag)) == 1;
    int tail = 0;
    // Reached only when every earlier step succeeded; a result above zero means the tag matched.
    if (ok) ok = EVP_DecryptFinal_ex(ctx, out + ciphertext.size(), &tail) > 0;
    // Never leave unauthenticated plaintext behind in the caller's buffer.
    if (!ok && !ciphertext.empty()) OPENSSL_cleanse(out, ciphertext.size());
    return ok;
}

}  // namespace uxo::crypto
