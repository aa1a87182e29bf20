// Helpers shared by the encryption tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "uxo/crypto/decryption.h"
#include "uxo/crypto/encryption.h"
#include "uxo/crypto/keys.h"

namespace uxo::crypto {

// Lets a test set one channel's counter of an Encryptor to any value, for example close to where
// it runs out, without sealing that many messages first. It writes counters_ directly, using the
// channel's numeric value as the index.
struct EncryptorTestAccess {
    static void set_counter(Encryptor& e, CryptoChannel c, std::uint32_t v) {
        e.counters_[static_cast<std::size_t>(c)] = v;
    }
};

}  // namespace uxo::crypto

namespace crypto_test {

using Buf = std::vector<std::uint8_t>;
using uxo::crypto::CryptoError;
using uxo::crypto::CryptoResult;

// Each int keeps only its low 8 bits, so 0x1FF becomes 0xFF and -1 becomes 0xFF.
inline Buf bytes(std::initializer_list<int> v) {
    Buf out;
    for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}
inline Buf text(std::string_view s) { return Buf(s.begin(), s.end()); }
// Joins the parts in the given order; an empty list gives an empty buffer.
inline Buf cat(std::initializer_list<Buf> parts) {
    Buf out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Fixed master keys, so that tests need no 600000-iteration derivation.
inline uxo::crypto::MasterKey key_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> raw{};
    // The sum wraps modulo 256: a fill of 0xF0 gives 0xF0 up to 0xFF, then 0x00 up to 0x0F.
    // Different fills give different keys, so tests can pair keys that match or don't.
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(fill + i);
    return uxo::crypto::master_key_from_bytes(raw);
}

// Runs one writing operation with the capacity its caller would give and returns the written bytes.
template <class Op>
CryptoResult<Buf> run(Op op, const Buf& input, std::size_t capacity) {
    // The 0xEE filler makes bytes the operation never wrote stand out. Only the first *n bytes are
    // kept.
    Buf out(capacity, 0xEE);
    CryptoResult<std::size_t> n = op(std::span<const std::uint8_t>(input), std::span<std::uint8_t>(out));
    if (!n) return vask::common::fail(n.error());
    out.resize(*n);
    return out;
}

inline Buf seal_message(uxo::crypto::Encryptor& e, const Buf& in) {
    auto r = run([&](auto i, auto o) { return e.encrypt_message(i, o); }, in, in.size() + uxo::crypto::kMessageOverhead);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // On failure the caller gets an empty buffer and the test goes on.
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().fmt());
    return r.ok() ? *r : Buf{};
}
inline Buf seal_user_data(uxo::crypto::Encryptor& e, const Buf& in) {
    auto r = run([&](auto i, auto o) { return e.encrypt_user_data(i, o); }, in,
                 in.size() + uxo::crypto::kUserDataOverhead);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().fmt());
    return r.ok() ? *r : Buf{};
}
// Datagrams return the whole result rather than only the bytes, so tests can check why sealing
// failed.
inline CryptoResult<Buf> seal_datagram(uxo::crypto::Encryptor& e, const Buf& in) {
    return run([&](auto i, auto o) { return e.encrypt_datagram(i, o); }, in, in.size() + uxo::crypto::kDatagramOverhead);
}

inline CryptoResult<Buf> open_message(uxo::crypto::Decryptor& d, std::uint64_t peer, const Buf& in) {
    // Opening gets exactly the input's size as capacity, so the operation must fit its plaintext
    // in no more bytes than the sealed input.
    return run([&](auto i, auto o) { return d.decrypt_message(peer, i, o); }, in, in.size());
}
inline CryptoResult<Buf> open_user_data(uxo::crypto::Decryptor& d, std::uint64_t peer, const Buf& in) {
    return run([&](auto i, auto o) { return d.decrypt_user_data(peer, i, o); }, in, in.size());
}
inline CryptoResult<Buf> open_datagram(uxo::crypto::Decryptor& d, std::uint64_t peer, const Buf& in) {
    return run([&](auto i, auto o) { return d.decrypt_datagram(peer, i, o); }, in, in.size());
}

inline uxo::crypto::Encryptor make_encryptor(const uxo::crypto::MasterKey& key) {
    auto e = uxo::crypto::Encryptor::create(key);
    EXPECT_TRUE(e.ok());
    return std::move(e).value();
}

// ASSERT_FALSE leaves the enclosing test function when the result is ok, so code() is only read
// from a failed result. auto&& binds to a temporary result as well, and do/while(0) makes the
// macro a single statement.
#define EXPECT_CRYPTO_ERROR(expr, expected_code)                                                        \
    do {                                                                                       \
        auto&& r_ = (expr);                                                                    \
        ASSERT_FALSE(r_.ok()) << "expected " << uxo::crypto::CryptoError(expected_code).fmt();          \
        EXPECT_EQ(r_.error().code(), expected_code) << r_.error().fmt();                                \
    } while (0)

}  // namespace crypto_test
