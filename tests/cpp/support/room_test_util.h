// Helpers of the room-level encryption tests: a recording stand-in for the room, a client of a room (its
// cipher bound to the room, the room's transforms), a relay that turns what one client sends into what the
// server would deliver to another, and builders of room protocol frames.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "tests/cpp/support/crypto_test_util.h"
#include "uxo/crypto/room/cipher_state.h"
#include "uxo/crypto/room/cipher_transforms.h"
#include "uxo/crypto/room/room_crypto.h"
#include "uxo/crypto/room/testing.h"
#include "vask/common/protocol/bodies.h"
#include "vask/common/protocol/msgpack.h"

namespace room_test {

namespace proto = vask::common::protocol;
using crypto_test::Buf;
using uxo::crypto::TransformResult;
using vask::common::Bytes;
using Verdict = uxo::crypto::TransformResult::Verdict;

// The room as the cipher sees it: counts the requests to send the user data again and keeps pushed frames.
struct FakeRoom : uxo::crypto::RoomLink {
    int refreshes = 0;
    std::vector<Bytes> pushed;
    void refresh_user_data() override { ++refreshes; }
    void push_rpc(Bytes frame) override { pushed.push_back(std::move(frame)); }
};

inline Buf buf(const Bytes& b) { return Buf(b.begin(), b.end()); }

template <class Body>
Bytes frame_of(const Body& body, std::optional<std::uint32_t> id = std::nullopt) {
    auto f = proto::msgpack::encode_rpc(id, body);
    EXPECT_TRUE(f.ok());
    return f.ok() ? *f : Bytes();
}

template <class Body>
Body body_of(const Bytes& frame) {
    auto decoded = proto::msgpack::decode_request<Body>(frame);
    EXPECT_TRUE(decoded.ok()) << (decoded.ok() ? "" : decoded.error().message());
    return decoded.ok() ? std::move(decoded->body) : Body{};
}

inline uxo::crypto::FrameView view_of(const Bytes& frame) {
    auto v = uxo::crypto::FrameView::decode(frame);
    EXPECT_TRUE(v.has_value());
    return v.value_or(uxo::crypto::FrameView{});
}

inline proto::Peer peer(std::uint64_t id, Buf user_data) {
    proto::Peer p;
    p.id = id;
    p.user_id = "user-" + std::to_string(id);
    p.user_data = std::move(user_data);
    return p;
}

inline proto::RoomUpdated room_updated(std::vector<proto::RoomUpdate> updates) {
    proto::RoomUpdated body;
    body.updates = std::move(updates);
    return body;
}
inline proto::RoomUpdate joined(std::vector<proto::Peer> peers, std::uint64_t own_peer_id = 1) {
    proto::RoomUpdate::Joined j;
    j.room.id = "room";
    j.room.customer = "customer";
    j.room.peers = std::move(peers);
    j.media_ids = {7};
    j.own_peer_id = own_peer_id;
    return proto::RoomUpdate{std::move(j)};
}
inline proto::RoomUpdate peer_joined(proto::Peer p) { return proto::RoomUpdate{proto::RoomUpdate::PeerJoined{std::move(p)}}; }
inline proto::RoomUpdate peer_left(std::uint64_t id) { return proto::RoomUpdate{proto::RoomUpdate::PeerLeft{id}}; }

inline proto::PeerUpdated user_data_changed(std::uint64_t id, Buf user_data) {
    proto::PeerUpdated body;
    body.peer_id = id;
    body.update.value = proto::PeerUpdate::UserDataChanged{std::move(user_data)};
    return body;
}
inline proto::UpdatePeer update_peer(Buf user_data) { return proto::UpdatePeer{std::move(user_data)}; }
inline proto::SendMessage send_message(Buf message, std::optional<std::vector<std::uint64_t>> targets = std::nullopt) {
    proto::SendMessage body;
    body.target_peer_ids = std::move(targets);
    body.message = std::move(message);
    return body;
}
inline proto::MessageReceived message_received(std::uint64_t sender, Buf message) {
    proto::MessageReceived body;
    body.sender_peer_id = sender;
    body.message = std::move(message);
    return body;
}

// One client in one room: a cipher bound to the room as a join binds it, the room's transforms, and the room
// object that the cipher reaches through its link.
struct Client {
    std::uint64_t peer_id;
    std::shared_ptr<uxo::crypto::CipherState> cipher;
    std::uint64_t room_ref;
    uxo::crypto::CipherTransforms transforms;
    std::shared_ptr<FakeRoom> room = std::make_shared<FakeRoom>();
    std::shared_ptr<uxo::crypto::RoomCrypto> crypto;

    Client(std::uint64_t id, uxo::crypto::MasterKey key, std::uint64_t ref = 1)
        : peer_id(id),
          cipher(std::make_shared<uxo::crypto::CipherState>(std::move(key))),
          room_ref(ref),
          transforms(cipher, ref) {
        EXPECT_TRUE(cipher->reserve_binding().ok());
        auto bound = cipher->bind_room(ref);
        EXPECT_TRUE(bound.ok());
        if (bound.ok()) crypto = *bound;
        if (crypto) crypto->attach_link(room);
    }

    TransformResult outgoing(const Bytes& frame) const { return transforms.outgoing(view_of(frame)); }
    TransformResult incoming(const Bytes& frame) const { return transforms.incoming(view_of(frame)); }

    // The frame that leaves: the replacement, or the frame itself when unchanged; empty when rejected.
    Bytes send(const Bytes& frame) const { return pass(outgoing(frame), frame); }
    // The frame the application gets.
    Bytes receive(const Bytes& frame) const { return pass(incoming(frame), frame); }

    // The own user data as it leaves.
    Bytes publish(Buf user_data) const { return send(frame_of(update_peer(std::move(user_data)))); }

    uxo::crypto::PeerStatus status(std::uint64_t peer) const { return cipher->peer_status(peer); }

    static Bytes pass(TransformResult r, const Bytes& frame) {
        if (r.verdict() == Verdict::Rejected) return Bytes();
        return r.verdict() == Verdict::Replaced ? r.take_frame() : frame;
    }
};

// What the server makes of one client's frames for the others.
struct Relay {
    static Bytes as_peer_joined(const Client& from, const Bytes& update_peer_frame) {
        auto body = body_of<proto::UpdatePeer>(update_peer_frame);
        return frame_of(room_updated({peer_joined(peer(from.peer_id, body.user_data))}));
    }
    static Bytes as_peer_updated(const Client& from, const Bytes& update_peer_frame) {
        auto body = body_of<proto::UpdatePeer>(update_peer_frame);
        return frame_of(user_data_changed(from.peer_id, body.user_data));
    }
    static Bytes as_message_received(const Client& from, const Bytes& send_message_frame) {
        auto body = body_of<proto::SendMessage>(send_message_frame);
        return frame_of(message_received(from.peer_id, body.message));
    }
};

// Makes `to` learn `from`'s current user data as a peer that joins.
inline Bytes introduce(const Client& from, const Client& to, Buf user_data) {
    return to.receive(Relay::as_peer_joined(from, from.publish(std::move(user_data))));
}

}  // namespace room_test
