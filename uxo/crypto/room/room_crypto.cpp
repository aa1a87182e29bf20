/*
 * Implements the room lock's State operations and the RoomCrypto wrappers that run them under the
 * PoisoningMutex. Sealing copies the session-id integer in front unchanged, encrypts the rest
 * after it, and then checks whether enough has been sealed to ask for a new salt. Opening copies
 * the session id and decrypts the rest for the sender. Each public RoomCrypto method takes the
 * room lock once. open_datagram remembers the last buffer and sender, so copies of one datagram
 * handed on in a row get the same result.
 */
#include "uxo/crypto/room/room_crypto.h"

#include <cstring>

#include "uxo/crypto/room/peer_tracking.h"
#include "vask/common/wire/varint.h"

namespace uxo::crypto {

using vask::common::Bytes;
using vask::common::BytesMut;
using vask::common::fail;

namespace {

// The length of the QUIC variable-length integer in front of a datagram (1, 2, 4 or 8 bytes by its top two
// bits), or none when the datagram is empty or shorter than that.
std::optional<std::size_t> session_id_length(std::span<const std::uint8_t> datagram) {
    std::size_t length = 0;
    if (!vask::common::varint::read(datagram, length)) return std::nullopt;
    return length;
}

}  // namespace

RoomCrypto::State::State(std::uint64_t ref, MasterKey key, Encryptor e)
    : room_ref(ref), decryptor(key), master_key(std::move(key)), encryptor(std::move(e)) {}

CryptoResult<BytesMut> RoomCrypto::State::seal_datagram(std::span<const std::uint8_t> datagram) {
    // The header is split once and handed to the encryptor as it is. A datagram that does not split (another
    // session id, a malformed header) takes the general way, which reports it as before.
    auto header = vask::common::voice::split_datagram(datagram);
    if (!header) {
        const auto sid = session_id_length(datagram);
        if (!sid) return fail(CryptoError::InvalidFormat);
        // The output has kDatagramOverhead extra bytes; the session id is copied byte for byte and
        // the encryptor writes into the space after it.
        BytesMut out(datagram.size() + kDatagramOverhead);
        std::memcpy(out.data(), datagram.data(), *sid);
        auto n = encryptor.encrypt_datagram(datagram.subspan(*sid), std::span(out).subspan(*sid));
        check_rotation();
        if (!n) return fail(n.error());
        // The output is trimmed to the session id plus the bytes written and never grown past its
        // allocation; a 2-byte id with 50 bytes written keeps 52.
        out.resize(std::min(out.size(), *sid + *n));
        return out;
    }
    // The session-id length is the distance from the datagram's start to where the split header's
    // array begins, which holds because the header points into the datagram.
    const auto sid = static_cast<std::size_t>(header->array.data() - datagram.data());
    BytesMut out(datagram.size() + kDatagramOverhead);
    std::memcpy(out.data(), datagram.data(), sid);
    auto n = encryptor.encrypt_datagram(*header, std::span(out).subspan(sid));
    check_rotation();
    if (!n) return fail(n.error());
    out.resize(std::min(out.size(), sid + *n));
    return out;
}

CryptoResult<Bytes> RoomCrypto::State::open_datagram(std::uint64_t sender, std::span<const std::uint8_t> datagram) {
    const auto sid = session_id_length(datagram);
    if (!sid) return fail(CryptoError::InvalidFormat);
    BytesMut out(datagram.size());
    std::memcpy(out.data(), datagram.data(), *sid);
    auto n = decryptor.decrypt_datagram(sender, datagram.subspan(*sid), std::span(out).subspan(*sid));
    if (!n) return fail(n.error());
    out.resize(std::min(out.size(), *sid + *n));
    return Bytes(std::move(out));
}

CryptoResult<Bytes> RoomCrypto::State::open_datagram(std::uint64_t sender, std::span<const std::uint8_t> datagram,
                                                     const vask::common::voice::DatagramHeader& header) {
    // The same offset as in sealing; `header` must point into `datagram` for this distance to be
    // the session-id length.
    const auto sid = static_cast<std::size_t>(header.array.data() - datagram.data());
    BytesMut out(datagram.size());
    std::memcpy(out.data(), datagram.data(), sid);
    auto n = decryptor.decrypt_datagram(sender, header, std::span(out).subspan(sid));
    if (!n) return fail(n.error());
    out.resize(std::min(out.size(), sid + *n));
    return Bytes(std::move(out));
}

CryptoResult<BytesMut> RoomCrypto::State::open_user_data(std::uint64_t peer, std::span<const std::uint8_t> data) {
    BytesMut out(data.size());
    auto n = decryptor.decrypt_user_data(peer, data, out);
    if (!n) return fail(n.error());
    out.resize(std::min(out.size(), *n));
    return out;
}

void RoomCrypto::State::check_rotation() {
    // An Encryptor that is not keyed never triggers a rotation.
    if (!encryptor.keyed()) return;
    // Either limit is enough: 1000000 items sealed or 2^31 bytes sealed, whichever is reached
    // first.
    if (encryptor.sealed_items() < rotation_items_ && encryptor.sealed_bytes() < rotation_bytes_) return;
    // rotate_pending limits the refresh request to one per salt; update_peer clears it when it
    // makes the fresh Encryptor.
    if (rotate_pending) return;
    rotate_pending = true;
    if (auto room = live_link()) room->refresh_user_data();
}

RoomCrypto::RoomCrypto(std::uint64_t room_ref, MasterKey master_key, Encryptor encryptor)
    : room_ref_(room_ref), state_(room_ref, std::move(master_key), std::move(encryptor)) {}

CryptoResult<std::shared_ptr<RoomCrypto>> RoomCrypto::create(std::uint64_t room_ref, const MasterKey& master_key) {
    auto encryptor = Encryptor::create(master_key);
    if (!encryptor) return fail(encryptor.error());
    // The constructor is private, so the record is built with new and not with make_shared.
    return std::shared_ptr<RoomCrypto>(new RoomCrypto(room_ref, master_key, std::move(*encryptor)));
}

CryptoResult<BytesMut> RoomCrypto::seal_datagram(std::span<const std::uint8_t> datagram) {
    return with_lock([&](State& s) { return s.seal_datagram(datagram); });
}

template <class Open>
CryptoResult<Bytes> RoomCrypto::open_once(std::uint64_t sender, const Bytes& datagram, Open&& open) {
    return with_lock([&](State& s) -> CryptoResult<Bytes> {
        auto& last = s.last_opened_;
        // The memo matches by buffer identity (the same data pointer and size) and by sender, not
        // by content. An empty datagram never matches, and any earlier result, an error included,
        // is reused.
        const bool same_buffer = !datagram.empty() && last.result && last.sender == sender &&
                                 last.input.data() == datagram.data() && last.input.size() == datagram.size();
        if (same_buffer) return *last.result;
        auto result = open(s);
        // Only the most recently opened buffer is remembered, so a different datagram in between
        // makes a later copy of the first one open again.
        last.input = datagram;
        last.sender = sender;
        last.result.emplace(result);
        return result;
    });
}

CryptoResult<Bytes> RoomCrypto::open_datagram(std::uint64_t sender, const Bytes& datagram) {
    return open_once(sender, datagram, [&](State& s) { return s.open_datagram(sender, datagram.span()); });
}

CryptoResult<Bytes> RoomCrypto::open_datagram(std::uint64_t sender, const Bytes& datagram,
                                              const vask::common::voice::DatagramHeader& header) {
    return open_once(sender, datagram, [&](State& s) { return s.open_datagram(sender, datagram.span(), header); });
}

void RoomCrypto::apply_room_rpc(std::span<const std::uint8_t> frame, const vask::common::protocol::DecodedFrame* decoded) {
    // Peer tracking runs under the same room lock as datagram opening, so a peer's removal and an
    // open of its datagram never overlap.
    with_lock([&](State& s) { uxo::crypto::apply_room_rpc(s.decryptor, frame, decoded); });
}

PeerStatus RoomCrypto::peer_status(std::uint64_t peer) {
    return with_lock([&](State& s) { return s.decryptor.peer_status(peer); });
}

void RoomCrypto::attach_link(std::weak_ptr<RoomLink> link) {
    with_lock([&](State& s) { s.link = std::move(link); });
}

}  // namespace uxo::crypto
