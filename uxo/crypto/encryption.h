// Encryptor: the sending side of one client in one room. It owns the client's random salt, the sending key
// derived from (master key, salt) and one counter per channel, and seals outgoing messages, the client's own
// user data and voice datagrams into their envelopes. Without a master key it passes everything through.
//
// Every operation writes into a buffer that the caller provides and sizes (see the k*Overhead constants) and
// returns the number of bytes written; nothing is allocated per item. No lock of its own: the owner serialises
// all calls.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "uxo/crypto/aes_gcm.h"
#include "uxo/crypto/crypto_error.h"
#include "uxo/crypto/keys.h"
#include "uxo/crypto/utils.h"
#include "vask/common/msgpack/writer.h"
#include "vask/common/result.h"
#include "vask/common/voice/datagram_header.h"

namespace uxo::crypto {

template <class T>
using CryptoResult = vask::common::Result<T, CryptoError>;

// Output capacity a caller gives each operation, beyond the input length.
inline constexpr std::size_t kMessageOverhead = 35;   // magic, array, counter, bin header, tag
inline constexpr std::size_t kUserDataOverhead = 72;  // 69 needed: the above plus the salt bin
inline constexpr std::size_t kDatagramOverhead = 28;

// Fills the buffer from the operating system's random source; false when the source fails.
using RandomSource = bool (*)(std::span<std::uint8_t> out);
bool os_random(std::span<std::uint8_t> out);

class Encryptor;

// Takes the channel's next counter and writes counter, bin header, ciphertext and tag behind what the writer
// already holds; the associated data is everything written so far.
CryptoResult<void> aead_seal_with_counter(Encryptor& encryptor, vask::common::msgpack::FixedWriter& out,
                                          std::span<const std::uint8_t> plaintext, CryptoChannel channel);

class Encryptor {
public:
    // Keyed with a fresh random salt when a master key is given, plaintext mode otherwise. Fails only with
    // "failed to get randomized value" when the random source fails.
    static CryptoResult<Encryptor> create(const MasterKey& master_key, RandomSource random = os_random);

    // Replaces the whole state as create() builds it: a new salt even for an unchanged key, counters and
    // statistics back to 0. If the random source fails, the Encryptor refuses to seal anything (each
    // operation fails with "failed to get randomized value") until a later call succeeds: it never falls
    // back to plaintext and never restarts counters under the old salt.
    CryptoResult<void> set_master_key(const MasterKey& master_key, RandomSource random = os_random);

    // The message envelope (channel 2). Capacity: input length + kMessageOverhead.
    CryptoResult<std::size_t> encrypt_message(std::span<const std::uint8_t> input, std::span<std::uint8_t> out);
    // The user-data envelope carrying the salt (channel 1). Capacity: input length + kUserDataOverhead.
    CryptoResult<std::size_t> encrypt_user_data(std::span<const std::uint8_t> input, std::span<std::uint8_t> out);
    // A voice datagram's MessagePack array (without the session-id integer, which the caller keeps in front)
    // into the encrypted datagram body (channel 0). Capacity: input length + kDatagramOverhead.
    CryptoResult<std::size_t> encrypt_datagram(std::span<const std::uint8_t> input, std::span<std::uint8_t> out);
    // The same for a datagram whose header has been split already (its array is the input).
    CryptoResult<std::size_t> encrypt_datagram(const vask::common::voice::DatagramHeader& header,
                                               std::span<std::uint8_t> out);

    bool keyed() const { return cipher_.has_value(); }
    const std::optional<std::array<std::uint8_t, kSaltLen>>& salt() const { return salt_; }
    // The last counter used on a channel (0: none yet).
    std::uint32_t counter(CryptoChannel channel) const { return counters_[static_cast<std::size_t>(channel)]; }
    // Items sealed under the current salt, all channels together, and their ciphertext-plus-tag bytes.
    std::uint64_t sealed_items() const { return sealed_items_; }
    std::uint64_t sealed_bytes() const { return sealed_bytes_; }

private:
    friend struct EncryptorTestAccess;
    friend CryptoResult<void> aead_seal_with_counter(Encryptor&, vask::common::msgpack::FixedWriter&, std::span<const std::uint8_t>,
                                                     CryptoChannel);
    Encryptor() = default;
    std::optional<std::size_t> passthrough(std::span<const std::uint8_t> input, std::span<std::uint8_t> out) const;

    std::optional<Aes256Gcm> cipher_;
    std::optional<std::array<std::uint8_t, kSaltLen>> salt_;
    std::array<std::uint32_t, kCryptoChannelCount> counters_{};
    std::uint64_t sealed_items_ = 0;
    std::uint64_t sealed_bytes_ = 0;
    bool random_failed_ = false;
};

}  // namespace uxo::crypto
