/*
 * Seals one sender's outgoing items. Each encrypt_* method refuses while the last salt draw has
 * failed, and copies the input unchanged when no key is set. Otherwise it writes its envelope
 * prefix through a FixedWriter over the caller's buffer and hands that writer to
 * aead_seal_with_counter. That function takes the channel's next counter, appends the counter and
 * a bin header, and seals the plaintext with everything written so far as associated data, so the
 * prefix is authenticated too. set_master_key resets cipher, salt, counters and statistics
 * together, so counters always belong to the current salt.
 */
#include "uxo/crypto/encryption.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>

#include "uxo/crypto/utils.h"
#include "vask/common/voice/datagram_header.h"

namespace uxo::crypto {

bool os_random(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        // RAND_bytes takes an int length, so the buffer is filled in chunks of at most INT_MAX.
        // For example, INT_MAX + 10 bytes take two calls: INT_MAX bytes, then 10. An empty span
        // skips the loop and succeeds.
        std::size_t chunk = out.size() < static_cast<std::size_t>(INT_MAX) ? out.size() : INT_MAX;
        if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) return false;
        out = out.subspan(chunk);
    }
    return true;
}

namespace msgpack = vask::common::msgpack;

CryptoResult<void> aead_seal_with_counter(Encryptor& e, msgpack::FixedWriter& out,
                                          std::span<const std::uint8_t> plaintext, CryptoChannel channel) {
    // Called without a cipher, this reports AuthenticationFailed rather than writing anything.
    if (!e.cipher_) return vask::common::fail(CryptoError::AuthenticationFailed);
    auto& slot = e.counters_[static_cast<std::size_t>(channel)];
    // A nonce must never repeat under one key: once a channel has used the top counter, it seals nothing more
    // under this salt (the key rotation replaces the salt long before this).
    if (slot == UINT32_MAX) return vask::common::fail(CryptoError::Replayed);
    // The counter is pre-incremented, so the first item sealed on a channel uses 1, and counter()
    // reading 0 means none yet. The counter is consumed even if a later step fails, so a failed
    // call never leads to its reuse.
    const std::uint32_t counter = ++slot;

    // The sum is computed in 64 bits so that size plus tag cannot wrap. A MessagePack bin length
    // must fit in 32 bits.
    const std::uint64_t sealed_len = static_cast<std::uint64_t>(plaintext.size()) + kTagLen;
    if (sealed_len > UINT32_MAX) return vask::common::fail(CryptoError::InvalidFormat);
    msgpack::write_uint(out, counter);
    msgpack::write_bin_header(out, static_cast<std::size_t>(sealed_len));
    if (!out.ok()) return vask::common::fail(CryptoError::UnexpectedEndOfData);
    // The associated data is everything from the start of the buffer. For a message that is the
    // magic byte, 0x92, the counter and the bin header.
    const std::size_t aad_len = out.position();
    // The reserved area receives the ciphertext, then kTagLen tag bytes at body +
    // plaintext.size().
    std::uint8_t* body = out.reserve(static_cast<std::size_t>(sealed_len));
    if (body == nullptr) return vask::common::fail(CryptoError::UnexpectedEndOfData);

    if (!e.cipher_->seal(make_nonce(counter, channel), std::span<const std::uint8_t>(out.data(), aad_len), plaintext,
                         body, body + plaintext.size())) {
        return vask::common::fail(CryptoError::AuthenticationFailed);
    }
    e.sealed_items_ += 1;
    // Only the counted ciphertext and tag bytes are added here; the envelope prefix is not
    // counted.
    e.sealed_bytes_ += sealed_len;
    return {};
}

CryptoResult<Encryptor> Encryptor::create(const MasterKey& master_key, RandomSource random) {
    Encryptor e;
    // The constructor is private, so every Encryptor from outside starts through set_master_key.
    auto r = e.set_master_key(master_key, random);
    if (!r) return vask::common::fail(r.error());
    return e;
}

CryptoResult<void> Encryptor::set_master_key(const MasterKey& master_key, RandomSource random) {
    // Drop the old key and counters first: whatever happens below, they are never used again.
    cipher_.reset();
    salt_.reset();
    counters_ = {};
    sealed_items_ = 0;
    sealed_bytes_ = 0;
    random_failed_ = false;
    // A null key leaves plaintext mode with random_failed_ cleared, so passthrough works again
    // after an earlier failed draw.
    if (!master_key) return {};

    std::array<std::uint8_t, kSaltLen> salt{};
    // The salt is drawn before any cipher exists. On failure, the cipher stays empty and
    // random_failed_ makes each encrypt_* method fail before passthrough would copy plaintext.
    if (!random(salt)) {
        random_failed_ = true;
        return vask::common::fail(CryptoError::RandomFailed);
    }
    cipher_.emplace(peer_cipher_init(*master_key, salt));
    // The cipher and the salt are set together, so a keyed Encryptor always has a salt.
    salt_ = salt;
    return {};
}

std::optional<std::size_t> Encryptor::passthrough(std::span<const std::uint8_t> input,
                                                  std::span<std::uint8_t> out) const {
    // Returning nullopt tells the caller to seal. In plaintext mode, as many bytes are copied as
    // fit: 10 input bytes into a 6-byte buffer give 6.
    if (cipher_) return std::nullopt;
    std::size_t n = input.size() < out.size() ? input.size() : out.size();
    // memmove allows input and out to overlap.
    if (n > 0) std::memmove(out.data(), input.data(), n);
    return n;
}

CryptoResult<std::size_t> Encryptor::encrypt_message(std::span<const std::uint8_t> input,
                                                     std::span<std::uint8_t> out) {
    if (random_failed_) return vask::common::fail(CryptoError::RandomFailed);
    if (auto n = passthrough(input, out)) return *n;
    msgpack::FixedWriter w(out);
    // 0x92 is a MessagePack two-element array: counter and sealed bin.
    if (!w.put(kEnvelopeMagic) || !w.put(0x92)) return vask::common::fail(CryptoError::UnexpectedEndOfData);
    auto r = aead_seal_with_counter(*this, w, input, CryptoChannel::Message);
    if (!r) return vask::common::fail(r.error());
    return w.position();
}

CryptoResult<std::size_t> Encryptor::encrypt_user_data(std::span<const std::uint8_t> input,
                                                       std::span<std::uint8_t> out) {
    if (random_failed_) return vask::common::fail(CryptoError::RandomFailed);
    if (auto n = passthrough(input, out)) return *n;
    msgpack::FixedWriter w(out);
    w.put(kEnvelopeMagic);
    // 0x93 is a three-element array: salt bin, counter, sealed bin.
    w.put(0x93);
    msgpack::write_bin_header(w, kSaltLen);
    // salt_ is set here because passthrough returned nullopt, which means a cipher exists, and
    // set_master_key sets both together.
    w.put(*salt_);
    if (!w.ok()) return vask::common::fail(CryptoError::UnexpectedEndOfData);
    auto r = aead_seal_with_counter(*this, w, input, CryptoChannel::UserData);
    if (!r) return vask::common::fail(r.error());
    return w.position();
}

CryptoResult<std::size_t> Encryptor::encrypt_datagram(std::span<const std::uint8_t> input,
                                                      std::span<std::uint8_t> out) {
    if (random_failed_) return vask::common::fail(CryptoError::RandomFailed);
    if (auto n = passthrough(input, out)) return *n;

    auto header = vask::common::voice::split_body(input);
    if (!header) return vask::common::fail(CryptoError::InvalidFormat);
    return encrypt_datagram(*header, out);
}

CryptoResult<std::size_t> Encryptor::encrypt_datagram(const vask::common::voice::DatagramHeader& header,
                                                      std::span<std::uint8_t> out) {
    if (random_failed_) return vask::common::fail(CryptoError::RandomFailed);
    // Plaintext mode copies the whole datagram array unchanged.
    if (auto n = passthrough(header.array, out)) return *n;
    // Setting kEncryptedKindBit marks the kind as encrypted, so a kind already at or above that
    // value is refused.
    if (header.kind >= kEncryptedKindBit) return vask::common::fail(CryptoError::InvalidFormat);
    msgpack::FixedWriter w(out);
    // 0x94 is a four-element array: kind, media ids, counter, sealed bin.
    w.put(static_cast<std::uint8_t>(0x94));
    w.put(static_cast<std::uint8_t>(header.kind | kEncryptedKindBit));
    msgpack::write_array_header(w, header.media_ids.size());
    // The media ids stay readable but are part of the associated data.
    for (std::uint16_t id : header.media_ids) msgpack::write_uint(w, id);
    if (!w.ok()) return vask::common::fail(CryptoError::UnexpectedEndOfData);
    auto r = aead_seal_with_counter(*this, w, header.rest, CryptoChannel::Datagram);
    if (!r) return vask::common::fail(r.error());
    return w.position();
}

}  // namespace uxo::crypto
