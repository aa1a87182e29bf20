/*
 * Derives keys with OpenSSL's PBKDF2-HMAC-SHA256: the master key comes from a password with the
 * fixed label as salt, and each sender's AES-256-GCM key comes from the master key with that
 * sender's salt. Master keys live in shared SecretKey objects, and the SecretKey destructor wipes
 * the bytes with OPENSSL_cleanse. The sender key is a local SecretKey, wiped when peer_cipher_init
 * returns. A failed derivation throws instead of returning.
 */
#include "uxo/crypto/keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <stdexcept>

namespace uxo::crypto {

namespace {

void pbkdf2_sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                   std::uint32_t iterations, std::uint8_t* out) {
    // An empty span may have a null data(), so OpenSSL gets a pointer to this static byte instead.
    // The length stays 0, so the byte is never read.
    static const unsigned char empty = 0;
    // OpenSSL takes int lengths, so longer inputs throw length_error instead of being truncated.
    if (password.size() > INT_MAX || salt.size() > INT_MAX) throw std::length_error("key derivation input too long");
    const char* pass = password.empty() ? reinterpret_cast<const char*>(&empty)
                                        : reinterpret_cast<const char*>(password.data());
    const unsigned char* s = salt.empty() ? &empty : salt.data();
    if (PKCS5_PBKDF2_HMAC(pass, static_cast<int>(password.size()), s, static_cast<int>(salt.size()),
                          static_cast<int>(iterations), EVP_sha256(), static_cast<int>(kKeyLen), out) != 1) {
        throw std::runtime_error("PBKDF2-HMAC-SHA256 failed");
    }
}

}  // namespace

SecretKey::~SecretKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

MasterKey derive_master_key(std::span<const std::uint8_t> password) {
    // The shared_ptr<SecretKey> converts to the const MasterKey on return.
    auto key = std::make_shared<SecretKey>();
    auto label = std::span(reinterpret_cast<const std::uint8_t*>(kMasterKeyLabel.data()), kMasterKeyLabel.size());
    pbkdf2_sha256(password, label, kMasterKeyIterations, key->bytes.data());
    return key;
}

MasterKey derive_master_key(std::string_view password) {
    return derive_master_key(std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
}

MasterKey master_key_from_bytes(std::span<const std::uint8_t, kKeyLen> bytes) {
    auto key = std::make_shared<SecretKey>();
    std::memcpy(key->bytes.data(), bytes.data(), kKeyLen);
    return key;
}

bool same_master_key(const MasterKey& a, const MasterKey& b) {
    // If one key is null and the other is not, the result is false; two null keys count as equal.
    if (!a || !b) return !a && !b;
    // Pointer equality short-circuits; otherwise CRYPTO_memcmp compares all bytes in time that
    // does not depend on where they differ.
    return a == b || CRYPTO_memcmp(a->bytes.data(), b->bytes.data(), kKeyLen) == 0;
}

Aes256Gcm peer_cipher_init(const SecretKey& master_key, std::span<const std::uint8_t> salt) {
    SecretKey sender_key;
    pbkdf2_sha256(master_key.bytes, salt, kSenderKeyIterations, sender_key.bytes.data());
    return Aes256Gcm(std::span<const std::uint8_t, kKeyLen>(sender_key.bytes));
}

}  // namespace uxo::crypto
