#include "uxo/crypto/room/peer_tracking.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cpp/support/room_test_util.h"
#include "tests/cpp/support/test_bytes.h"

using namespace room_test;
using kavo_test::hex;
using uxo::crypto::PeerEvent;
using uxo::crypto::PeerStatus;

namespace {

PeerEvent left(std::uint64_t id) { return PeerEvent{PeerEvent::Kind::PeerLeft, id}; }
const PeerEvent kReset{PeerEvent::Kind::Reset, 0};

// A map {"k": [[...]]} with `arrays` nested arrays: the params take 1 + arrays levels.
vask::common::BytesMut status_params_nested(std::size_t arrays) {
    vask::common::BytesMut p = hex(R"(81 "k")");
    p.insert(p.end(), arrays, 0x91);
    p.push_back(0xc0);
    return p;
}

vask::common::BytesMut notification(std::string_view method, const vask::common::BytesMut& params) {
    auto f = vask::common::rpc::frame::encode_request(std::nullopt, method, params);
    return vask::common::BytesMut(f.begin(), f.end());
}

}  // namespace

TEST(PeerTracking, EventsOfFrames) {
    const std::string left42 = R"(81 "updates" 91 82 "kind" "PeerLeft" "peer_id" 2a)";
    struct Case {
        const char* name;
        vask::common::BytesMut frame;
        std::vector<PeerEvent> events;
    };
    const std::vector<Case> cases = {
        {"notification", hex(R"(93 02 "RoomUpdated")" + left42), {left(42)}},
        {"request", hex(R"(94 00 07 "RoomUpdated")" + left42), {left(42)}},
        {"encoder's frame", buf(frame_of(room_updated({peer_left(42), peer_left(7)}))), {left(42), left(7)}},
        // Other kinds of update are passed over; the peers that left in the same frame are still forgotten.
        {"mixed kinds", buf(frame_of(room_updated({peer_left(42), peer_joined(peer(9, {})), joined({}), peer_left(3)}))),
         {left(42), left(3)}},
        // A peer that leaves and is back by the end of the frame keeps the entry the filter has just made.
        {"left and back", buf(frame_of(room_updated({peer_left(42), peer_joined(peer(42, {}))}))), {}},
        {"back in a snapshot", buf(frame_of(room_updated({peer_left(42), joined({peer(42, {})})}))), {}},
        {"joined then left", buf(frame_of(room_updated({peer_joined(peer(42, {})), peer_left(42)}))), {left(42)}},
        {"left twice", buf(frame_of(room_updated({peer_left(42), peer_left(42)}))), {left(42)}},
        {"records as arrays", hex(R"(93 02 "RoomUpdated" 91 91 92 "PeerLeft" 05)"), {left(5)}},
        {"kind by the protocol's index", hex(R"(93 02 "RoomUpdated" 81 "updates" 91 82 "kind" 04 "peer_id" 05)"),
         {left(5)}},
        {"kind 0 is Joined, not PeerLeft", hex(R"(93 02 "RoomUpdated" 81 "updates" 91 82 "kind" 00 "peer_id" 05)"), {}},
        {"PeerLeft without peer id", hex(R"(93 02 "RoomUpdated" 81 "updates" 92 81 "kind" "PeerLeft" 82 "kind" "PeerLeft" "peer_id" 05)"), {}},
        {"empty updates", hex(R"(93 02 "RoomUpdated" 81 "updates" 90)"), {}},
        {"no updates key", hex(R"(93 02 "RoomUpdated" 80)"), {}},
        {"status", hex(R"(93 02 "RoomStatusChanged" 81 "status" "Joining")"), {kReset}},
        {"status closed with message", hex(R"(93 02 "RoomStatusChanged" 82 "status" "Closed" "message" "bye")"), {kReset}},
        {"status empty map", hex(R"(93 02 "RoomStatusChanged" 80)"), {kReset}},
        {"status empty array", hex(R"(93 02 "RoomStatusChanged" 90)"), {kReset}},
        {"status request", hex(R"(94 00 01 "RoomStatusChanged" 80)"), {kReset}},
        {"status string", hex(R"(93 02 "RoomStatusChanged" "Joined")"), {}},
        {"status non-empty array", hex(R"(93 02 "RoomStatusChanged" 91 "Joined")"), {}},
        {"status 1023 levels", notification("RoomStatusChanged", status_params_nested(1022)), {kReset}},
        {"status 1024 levels", notification("RoomStatusChanged", status_params_nested(1023)), {}},
        {"status cut short", hex(R"(93 02 "RoomStatusChanged" 81 "status")"), {}},
        {"response", hex(R"(94 01 07 c0)" + left42), {}},
        {"notification of 4 elements", hex(R"(94 02 "RoomUpdated")" + left42 + " 01"), {}},
        {"method not UTF-8", hex(R"(93 02 a3 ff fe fd 80)"), {}},
        {"other method", hex(R"(93 02 "PeerUpdated" 82 "peer_id" 2a "kind" "TagsChanged")"), {}},
        {"not a frame", hex("c1"), {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(uxo::crypto::read_peer_events(c.frame), c.events) << c.name;
    }
}

TEST(PeerTracking, ForgetsPeersInTheDecryptor) {
    uxo::crypto::Decryptor decryptor(nullptr);
    Buf out(16);
    for (std::uint64_t id : {5, 42, 43}) {
        ASSERT_TRUE(decryptor.decrypt_user_data(id, crypto_test::text("plain"), out).ok());
    }
    uxo::crypto::apply_room_rpc(decryptor, frame_of(room_updated({peer_left(42)})));
    EXPECT_EQ(decryptor.peer_status(42), PeerStatus::Unknown);
    EXPECT_EQ(decryptor.peer_status(43), PeerStatus::Unencrypted);
    // A forgotten peer's plain messages no longer pass until its user data is seen again.
    EXPECT_CRYPTO_ERROR(decryptor.decrypt_message(42, crypto_test::text("hi"), out),
                        uxo::crypto::CryptoError::MissingPeerKey);

    proto::RoomStatusChanged status;
    status.status = proto::RoomStatus::Joining;
    uxo::crypto::apply_room_rpc(decryptor, frame_of(status));
    EXPECT_TRUE(decryptor.peers().empty());
}

// The frame that reaches the peer tracking is the one the incoming filter has rewritten: a peer that leaves and
// joins again within it stays known under its new user data.
TEST(PeerTracking, RejoinWithinOneFrame) {
    Client a(10, crypto_test::key_of(1)), b(20, crypto_test::key_of(1));
    introduce(a, b, crypto_test::text("a"));
    const Buf again = body_of<proto::UpdatePeer>(a.publish(crypto_test::text("a again"))).user_data;
    const Bytes delivered = b.receive(frame_of(room_updated({peer_left(10), peer_joined(peer(10, again))})));
    b.crypto->apply_room_rpc(delivered);
    EXPECT_EQ(b.status(10), PeerStatus::Encrypted);

    b.crypto->apply_room_rpc(b.receive(frame_of(room_updated({peer_left(10)}))));
    EXPECT_EQ(b.status(10), PeerStatus::Unknown);
}
