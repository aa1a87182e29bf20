// What the cipher does to frames from the room: opens the peers' messages and user data.
#include <optional>
#include <variant>

#include "uxo/crypto/room/detail/transform_rules.h"
#include "vask/common/protocol/bodies.h"

namespace uxo::crypto::detail {

namespace proto = vask::common::protocol;
using vask::common::BytesMut;
using vask::common::fail;

namespace {

// Decodes the MessageReceived params, decrypts the message for its sender under the room lock into
// a buffer the size of the ciphertext, and trims that buffer to the plaintext length. It then
// re-encodes the frame with the plaintext. Params that do not decode, or a message that does not
// open, drop the frame.
TransformResult message_received(RoomCrypto& room, const FrameView& frame) {
    auto body = proto::MessageReceived::decode(frame.body);
    if (!body) return TransformResult::rejected();
    auto opened = room.with_lock([&](RoomCrypto::State& s) -> CryptoResult<BytesMut> {
        BytesMut out(body->message.size());
        auto n = s.decryptor.decrypt_message(body->sender_peer_id, body->message, out);
        if (!n) return fail(n.error());
        out.resize(*n);
        return out;
    });
    if (!opened) return TransformResult::rejected();
    body->message = std::move(*opened);
    return replace_body(frame, *body);
}

// Every peer whose user data a room update carries, in order.
template <class F>
void for_each_peer(proto::RoomUpdated& body, F&& f) {
    // Only Joined snapshots and PeerJoined updates carry peers with user data; the other update
    // kinds are passed over.
    for (auto& update : body.updates) {
        if (auto* joined = std::get_if<proto::RoomUpdate::Joined>(&update.value)) {
            for (auto& peer : joined->room.peers) f(peer);
        } else if (auto* peer_joined = std::get_if<proto::RoomUpdate::PeerJoined>(&update.value)) {
            f(peer_joined->peer);
        }
    }
}

TransformResult room_updated(RoomCrypto& room, const FrameView& frame) {
    // The body decoded on the way in is opened in place, so that it stays the replacement's; without one the
    // params are decoded here.
    std::optional<proto::RoomUpdated> own;
    proto::RoomUpdated* body = nullptr;
    // A frame decoded on the way in that holds no RoomUpdated body is dropped rather than decoded
    // again.
    if (frame.decoded != nullptr) {
        if (!frame.decoded->room_updated) return TransformResult::rejected();
        body = &*frame.decoded->room_updated;
    } else {
        auto decoded = proto::RoomUpdated::decode(frame.body);
        if (!decoded) return TransformResult::rejected();
        body = &own.emplace(std::move(*decoded));
    }
    std::size_t peers = 0;
    for_each_peer(*body, [&](proto::Peer&) { ++peers; });
    // With no peers to open, the frame passes on untouched and is not re-encoded; an update list
    // of only PeerLeft entries is an example.
    if (peers == 0) return TransformResult::unchanged();
    room.with_lock([&](RoomCrypto::State& s) {
        for_each_peer(*body, [&](proto::Peer& peer) {
            auto opened = s.open_user_data(peer.id, peer.user_data);
            // User data that fails to open does not drop the frame, unlike a message: that peer's
            // user data is emptied and the other peers still go out.
            peer.user_data = opened ? std::move(*opened) : BytesMut{};
        });
    });
    auto result = replace_body(frame, *body);
    // When the body came from frame.decoded, it was rewritten in place, so the result is made
    // again with decoded_rewritten set. A rejected encoding, or a body decoded here, is returned
    // as it is.
    if (result.verdict() != TransformResult::Verdict::Replaced || frame.decoded == nullptr) return result;
    return TransformResult::replaced(result.take_frame(), true);
}

TransformResult peer_updated(RoomCrypto& room, const FrameView& frame) {
    auto body = proto::PeerUpdated::decode(frame.body);
    if (!body) return TransformResult::rejected();
    auto* changed = std::get_if<proto::PeerUpdate::UserDataChanged>(&body->update.value);
    // Only a UserDataChanged update is opened and other peer updates pass unchanged, but user data
    // that fails to open here drops the whole frame.
    if (changed == nullptr) return TransformResult::unchanged();
    auto opened = room.with_lock(
        [&](RoomCrypto::State& s) { return s.open_user_data(body->peer_id, changed->user_data); });
    if (!opened) return TransformResult::rejected();
    changed->user_data = std::move(*opened);
    return replace_body(frame, *body);
}

}  // namespace

TransformResult transform_incoming(RoomCrypto& room, const FrameView& frame) {
    if (frame.method == proto::MessageReceived::method) return message_received(room, frame);
    if (frame.method == proto::RoomUpdated::method) return room_updated(room, frame);
    if (frame.method == proto::PeerUpdated::method) return peer_updated(room, frame);
    return TransformResult::unchanged();
}

}  // namespace uxo::crypto::detail
