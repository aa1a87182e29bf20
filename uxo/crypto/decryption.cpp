/*
 * Implements the receiving side: messages, voice datagrams and user data are checked for the
 * envelope form, then either copied unchanged or opened with the sender's PeerCipher through
 * open_and_check_replay. Only decrypt_user_data and set_master_key give a peer a cipher, so a
 * peer's messages and datagrams open only after its user data has opened. Each entry keeps its
 * last user-data envelope, including failed and unkeyed ones, so that set_master_key can judge the
 * peer again.
 */
#include "uxo/crypto/decryption.h"

#include <openssl/crypto.h>

#include <cstring>

#include "vask/common/msgpack/reader.h"
#include "vask/common/msgpack/writer.h"
#include "vask/common/voice/datagram_header.h"

namespace uxo::crypto {

using vask::common::fail;
namespace msgpack = vask::common::msgpack;

namespace {

// The output must hold the whole input; an empty input writes nothing and returns 0.
CryptoResult<std::size_t> copy_unchanged(std::span<const std::uint8_t> input, std::span<std::uint8_t> out) {
    if (input.size() > out.size()) return fail(CryptoError::UnexpectedEndOfData);
    if (!input.empty()) std::memmove(out.data(), input.data(), input.size());
    return input.size();
}

}  // namespace

PeerCipher::PeerCipher(const StoredUserData& stored, const SecretKey& master_key)
    : cipher_(peer_cipher_init(master_key, stored.salt.span())) {}

PeerCipher::PeerCipher(Aes256Gcm cipher) : cipher_(std::move(cipher)) {}

CryptoResult<PeerCipher::Opened> PeerCipher::from_stored_user_data(const StoredUserData& stored,
                                                                  const MasterKey& master_key) {
    if (!master_key) return fail(CryptoError::MissingMasterKey);
    auto cipher = std::make_unique<PeerCipher>(stored, *master_key);
    // The plaintext is shorter than everything behind the counter offset, since the counter, the
    // bin header and the tag drop out, so this size always suffices.
    vask::common::BytesMut plain(stored.data.size() - stored.counter_offset);
    // There is no replay check here: reopening stored data records no counter, and the new
    // cipher's windows start fresh.
    auto n = open_and_check_replay(*cipher, stored.data.span(), stored.counter_offset, plain, CryptoChannel::UserData,
                                   false);
    if (!n) return fail(n.error());
    plain.resize(*n);
    return Opened{std::move(cipher), std::move(plain)};
}

CryptoResult<std::size_t> open_and_check_replay(PeerCipher& peer, std::span<const std::uint8_t> item, std::size_t pos,
                                                std::span<std::uint8_t> out, CryptoChannel channel,
                                                bool check_replay) {
    if (pos > item.size()) return fail(CryptoError::InvalidFormat);
    msgpack::Reader r(item, pos);
    std::uint64_t counter = 0;
    std::uint64_t sealed_len = 0;
    // The counter is read with an upper bound of 2^32 - 1, so the cast to 32 bits below loses
    // nothing.
    if (!r.read_uint(UINT32_MAX, counter) || !r.read_bin_header(sealed_len)) return fail(CryptoError::InvalidFormat);
    // The bin holds the ciphertext followed by the 16-byte tag: a 20-byte bin gives 4 bytes of
    // ciphertext with the tag at ct + 4.
    if (sealed_len > r.remaining() || sealed_len < kTagLen) return fail(CryptoError::InvalidFormat);
    const auto ct_len = static_cast<std::size_t>(sealed_len - kTagLen);
    if (ct_len > out.size()) return fail(CryptoError::UnexpectedEndOfData);

    // Everything from the item's first byte through the bin header, counter included, is
    // authenticated as associated data.
    const std::size_t aad_len = r.position();
    const std::uint8_t* ct = item.data() + aad_len;
    const auto c32 = static_cast<std::uint32_t>(counter);
    if (!peer.cipher().open(make_nonce(c32, channel), item.first(aad_len), std::span(ct, ct_len), ct + ct_len,
                            out.data())) {
        return fail(CryptoError::AuthenticationFailed);
    }
    // The window is consulted only after authentication, so a forged counter never moves it; a
    // refused counter wipes the plaintext already written.
    if (check_replay && !peer.window(channel).check(c32)) {
        if (ct_len > 0) OPENSSL_cleanse(out.data(), ct_len);
        return fail(CryptoError::Replayed);
    }
    return ct_len;
}

namespace decryption {

CryptoResult<ParsedEnvelope> parse_envelope(std::span<const std::uint8_t> value, EnvelopeKind kind) {
    // Input without the magic is plain data rather than an error; for an envelope, reading starts
    // right behind the magic.
    if (!has_envelope_magic(value)) return ParsedEnvelope(PlainData{});
    msgpack::Reader r(value, kEnvelopeMagic.size());
    std::uint64_t count = 0;
    // A message envelope holds the counter and the sealed bin; user data holds the salt in front
    // of those two.
    const std::uint64_t expected = kind == EnvelopeKind::Message ? 2 : 3;
    if (!r.read_array_header(count) || count != expected) return fail(CryptoError::InvalidFormat);
    return ParsedEnvelope(EnvelopeAt{r.position()});
}

}  // namespace decryption

CryptoResult<std::size_t> Decryptor::decrypt_message(std::uint64_t sender, std::span<const std::uint8_t> input,
                                                     std::span<std::uint8_t> out) {
    if (sender == 0) return copy_unchanged(input, out);
    auto parsed = decryption::parse_envelope(input, decryption::EnvelopeKind::Message);
    if (!parsed) return fail(parsed.error());
    auto it = peers_.find(sender);
    if (const auto* at = std::get_if<decryption::EnvelopeAt>(&*parsed)) {
        // An unknown peer fails as a missing key both here and for plain messages below; a peer in
        // password mismatch can send neither.
        if (it == peers_.end() || it->second.kind != PeerState::Kind::Encrypted) {
            return fail(CryptoError::MissingPeerKey);
        }
        return open_and_check_replay(*it->second.cipher, input, at->pos, out, CryptoChannel::Message, true);
    }
    if (it == peers_.end() || it->second.kind != PeerState::Kind::Unencrypted) {
        return fail(CryptoError::MissingPeerKey);
    }
    return copy_unchanged(input, out);
}

CryptoResult<std::size_t> Decryptor::decrypt_datagram(std::uint64_t sender, std::span<const std::uint8_t> input,
                                                      std::span<std::uint8_t> out) {
    // The header is read whole before anything is written, so that a malformed datagram is reported as such
    // rather than as a lack of output room.
    auto header = vask::common::voice::split_body(input);
    if (!header) return fail(CryptoError::InvalidFormat);
    return decrypt_datagram(sender, *header, out);
}

CryptoResult<std::size_t> Decryptor::decrypt_datagram(std::uint64_t sender,
                                                      const vask::common::voice::DatagramHeader& header,
                                                      std::span<std::uint8_t> out) {
    const std::span<const std::uint8_t> input = header.array;
    const std::uint8_t kind = header.kind;
    // Unencrypted datagrams pass only when this side has no master key.
    if ((kind & kEncryptedKindBit) == 0) {
        if (master_key_) return fail(CryptoError::UnencryptedDataInEncryptedRoom);
        return copy_unchanged(input, out);
    }
    if (kind >= 0x80) return fail(CryptoError::InvalidFormat);
    // This is the counter's offset inside the array; the bytes before it become associated data in
    // open_and_check_replay.
    const std::size_t sealed_at = static_cast<std::size_t>(header.rest.data() - input.data());

    auto it = peers_.find(sender);
    if (it == peers_.end() || it->second.kind != PeerState::Kind::Encrypted) return fail(CryptoError::MissingPeerKey);

    msgpack::Reader in(input, sealed_at);
    std::uint64_t counter = 0;
    std::uint64_t sealed_len = 0;
    if (!in.read_uint(UINT32_MAX, counter) || !in.read_bin_header(sealed_len) || sealed_len > in.remaining() ||
        sealed_len < kTagLen) {
        return fail(CryptoError::InvalidFormat);
    }

    // The first three bytes are filled last with the array 16 header and the recounted elements.
    msgpack::FixedWriter w(out);
    w.reserve(3);
    // The rebuilt datagram carries the kind with the encrypted bit cleared, then the re-encoded
    // media ids, then the opened plaintext right behind them.
    w.put(static_cast<std::uint8_t>(kind & ~kEncryptedKindBit));
    msgpack::write_array_header(w, header.media_ids.size());
    for (std::uint16_t id : header.media_ids) msgpack::write_uint(w, id);
    if (!w.ok()) return fail(CryptoError::UnexpectedEndOfData);

    // Decrypts directly behind the rebuilt prefix, so the room left after the prefix must hold the
    // ciphertext.
    auto n = open_and_check_replay(*it->second.cipher, input, sealed_at, out.subspan(w.position()),
                                   CryptoChannel::Datagram, true);
    if (!n) return fail(n.error());
    const std::size_t total = w.position() + *n;

    // Counts the top-level values after the reserved bytes: the kind, the media-id array and each
    // plaintext value, so a plaintext of three values gives 5.
    auto count = utils::skip_values(std::span<const std::uint8_t>(out.data() + 3, total - 3));
    if (!count || *count > 0xffff) return fail(CryptoError::InvalidFormat);
    msgpack::FixedWriter head(out.first(3));
    // An array 16 header fills exactly the three reserved bytes whatever its count, so nothing
    // written behind it has to move.
    msgpack::write_array16_header(head, static_cast<std::uint16_t>(*count));
    return total;
}

CryptoResult<std::size_t> Decryptor::decrypt_user_data(std::uint64_t peer, std::span<const std::uint8_t> input,
                                                       std::span<std::uint8_t> out) {
    // The entry is created before parsing, so even input that fails to parse leaves an entry for a
    // new peer.
    PeerState& entry = peers_.try_emplace(peer).first->second;  // a new peer starts unencrypted

    auto parsed = decryption::parse_envelope(input, decryption::EnvelopeKind::UserData);
    if (!parsed) return fail(parsed.error());
    const auto* at = std::get_if<decryption::EnvelopeAt>(&*parsed);
    if (at == nullptr) {
        // Plain user data resets the peer to unencrypted, dropping any cipher and stored envelope;
        // with a master key, peer_status then reports a password mismatch.
        entry = PeerState{};
        if (master_key_) return fail(CryptoError::UnencryptedDataInEncryptedRoom);
        return copy_unchanged(input, out);
    }

    StoredUserData stored;
    // The input is copied so that the salt view and the stored envelope outlive the caller's
    // input.
    stored.data = vask::common::Bytes::copy_from(input);
    msgpack::Reader r(stored.data.span(), at->pos);
    std::uint64_t salt_len = 0;
    if (!r.read_bin_header(salt_len)) return fail(CryptoError::InvalidFormat);
    if (salt_len > r.remaining()) return fail(CryptoError::UnexpectedEndOfData);
    stored.salt = stored.data.slice(r.position(), static_cast<std::size_t>(salt_len));
    // The counter starts right behind the salt; salt_len was checked against the remaining bytes,
    // so this offset stays within data.
    stored.counter_offset = r.position() + static_cast<std::size_t>(salt_len);

    if (!master_key_) {
        // The envelope is kept so that a later set_master_key can try it again.
        entry = PeerState{PeerState::Kind::PasswordMismatch, nullptr, std::move(stored)};
        return fail(CryptoError::EncryptedDataInUnencryptedRoom);
    }

    std::unique_ptr<PeerCipher> cipher;
    if (entry.kind == PeerState::Kind::Encrypted && entry.cipher && entry.stored.salt == stored.salt.span()) {
        // Keeping the cipher also keeps the user-data window, which has no slots, so each new user
        // data needs a higher counter than the last one accepted.
        cipher = std::move(entry.cipher);  // same salt: keep the key and the replay windows
    } else {
        cipher = std::make_unique<PeerCipher>(stored, *master_key_);
    }
    auto n = open_and_check_replay(*cipher, stored.data.span(), stored.counter_offset, out, CryptoChannel::UserData,
                                   true);
    if (!n) {
        // Any failure here, a replay included, leaves the peer in password mismatch, drops the
        // cipher and stores the new envelope.
        entry = PeerState{PeerState::Kind::PasswordMismatch, nullptr, std::move(stored)};
        return fail(n.error());
    }
    entry = PeerState{PeerState::Kind::Encrypted, std::move(cipher), std::move(stored)};
    return *n;
}

PeerStatus Decryptor::peer_status(std::uint64_t peer) const {
    auto it = peers_.find(peer);
    if (it == peers_.end()) return PeerStatus::Unknown;
    switch (it->second.kind) {
        case PeerState::Kind::Unencrypted:
            // An unencrypted peer in a room with a master key counts as a password mismatch.
            return master_key_ ? PeerStatus::PasswordMismatch : PeerStatus::Unencrypted;
        case PeerState::Kind::PasswordMismatch: return PeerStatus::PasswordMismatch;
        case PeerState::Kind::Encrypted: return PeerStatus::Encrypted;
    }
    return PeerStatus::Unknown;
}

void Decryptor::set_master_key(const MasterKey& master_key, const OpenedPeerReport& report) {
    if (same_master_key(master_key_, master_key)) return;
    master_key_ = master_key;
    for (auto& [id, entry] : peers_) {
        switch (entry.kind) {
            case PeerState::Kind::Unencrypted: break;
            case PeerState::Kind::Encrypted:
                // An encrypted peer loses its cipher but keeps its stored envelope for a later key
                // change; only entries already in password mismatch are tried against the new key.
                entry.cipher.reset();
                entry.kind = PeerState::Kind::PasswordMismatch;
                break;
            case PeerState::Kind::PasswordMismatch: {
                // Opens with fresh windows and records no counter; any failure, including a
                // missing new key, leaves the peer in password mismatch.
                auto opened = PeerCipher::from_stored_user_data(entry.stored, master_key_);
                if (!opened) break;
                if (report) report(id, opened->user_data);
                entry.cipher = std::move(opened->cipher);
                entry.kind = PeerState::Kind::Encrypted;
                break;
            }
        }
    }
}

}  // namespace uxo::crypto
