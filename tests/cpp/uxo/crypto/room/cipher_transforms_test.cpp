#include "uxo/crypto/room/cipher_transforms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cpp/support/room_test_util.h"
#include "tests/cpp/support/test_bytes.h"
#include "uxo/crypto/utils.h"

using namespace room_test;
using crypto_test::bytes;
using crypto_test::key_of;
using crypto_test::text;
using uxo::crypto::FrameView;
using uxo::crypto::PeerStatus;

namespace {

bool is_envelope(const Buf& value) { return uxo::crypto::has_envelope_magic(value); }

// The own salt carried by a user-data envelope.
Buf salt_in(const Buf& envelope) { return Buf(envelope.begin() + 11, envelope.begin() + 43); }

// A voice datagram: session id 0, kind 1, the media ids, then a sequence number, a time point and a payload.
Buf voice_datagram(std::vector<std::uint8_t> media_ids, std::uint8_t sequence) {
    Buf d = {0x00, 0x95, 0x01, static_cast<std::uint8_t>(0x90 | media_ids.size())};
    d.insert(d.end(), media_ids.begin(), media_ids.end());
    Buf rest = {sequence, 0xce, 0x00, 0x01, 0x00, 0x00, 0xc4, 0x03, 'o', 'p', 'u'};
    d.insert(d.end(), rest.begin(), rest.end());
    return d;
}
// How the receiver rebuilds it: the array as array 16 with the element count.
Buf rebuilt(const Buf& plain) {
    Buf d = {plain[0], 0xdc, 0x00, 0x05};
    d.insert(d.end(), plain.begin() + 2, plain.end());
    return d;
}

}  // namespace

TEST(CipherTransforms, SamePasswordExchangesEverything) {
    Client a(10, key_of(1)), b(20, key_of(1));

    // Own user data leaves sealed; the peer that joins is opened for the application.
    const Bytes a_published = a.publish(text("a-profile"));
    const Buf a_user_data = body_of<proto::UpdatePeer>(a_published).user_data;
    EXPECT_TRUE(is_envelope(a_user_data));
    auto delivered = body_of<proto::RoomUpdated>(b.receive(Relay::as_peer_joined(a, a_published)));
    ASSERT_EQ(delivered.updates.size(), 1u);
    EXPECT_EQ(std::get<proto::RoomUpdate::PeerJoined>(delivered.updates[0].value).peer.user_data, text("a-profile"));
    EXPECT_EQ(std::get<proto::RoomUpdate::PeerJoined>(delivered.updates[0].value).peer.user_id, "user-10");
    EXPECT_EQ(b.status(10), PeerStatus::Encrypted);

    // A room snapshot with the other peer's user data.
    auto snapshot = frame_of(room_updated({joined({peer(20, body_of<proto::UpdatePeer>(b.publish(text("b"))).user_data)})}));
    auto seen_by_a = body_of<proto::RoomUpdated>(a.receive(snapshot));
    EXPECT_EQ(std::get<proto::RoomUpdate::Joined>(seen_by_a.updates[0].value).room.peers[0].user_data, text("b"));
    EXPECT_EQ(a.status(20), PeerStatus::Encrypted);

    // Messages: sealed on the way out with the targets kept, opened on the way in.
    const Bytes sent = a.send(frame_of(send_message(text("hello b"), std::vector<std::uint64_t>{20})));
    const auto sent_body = body_of<proto::SendMessage>(sent);
    EXPECT_TRUE(is_envelope(sent_body.message));
    EXPECT_EQ(sent_body.target_peer_ids, std::vector<std::uint64_t>{20});
    const auto got = body_of<proto::MessageReceived>(b.receive(Relay::as_message_received(a, sent)));
    EXPECT_EQ(got.message, text("hello b"));
    EXPECT_EQ(got.sender_peer_id, 10u);
    // The same message delivered twice is refused the second time.
    EXPECT_EQ(b.incoming(Relay::as_message_received(a, sent)).verdict(), Verdict::Rejected);

    // A changed user data of a known peer.
    const auto changed = body_of<proto::PeerUpdated>(b.receive(Relay::as_peer_updated(a, a.publish(text("a-2")))));
    EXPECT_EQ(std::get<proto::PeerUpdate::UserDataChanged>(changed.update.value).user_data, text("a-2"));

    // Voice datagrams.
    const Buf plain = voice_datagram({7}, 1);
    auto sealed = a.crypto->seal_datagram(plain);
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(Buf(sealed->begin(), sealed->begin() + 5), bytes({0x00, 0x94, 0x41, 0x91, 0x07}));
    auto opened = b.crypto->open_datagram(10, Bytes(Buf(*sealed)));
    ASSERT_TRUE(opened.ok()) << opened.error().fmt();
    EXPECT_EQ(buf(*opened), rebuilt(plain));
}

TEST(CipherTransforms, DifferentPasswordsOpenNothing) {
    Client a(10, key_of(1)), b(20, key_of(2));
    auto seen = body_of<proto::RoomUpdated>(introduce(a, b, text("a-profile")));
    EXPECT_TRUE(std::get<proto::RoomUpdate::PeerJoined>(seen.updates[0].value).peer.user_data.empty());
    EXPECT_EQ(b.status(10), PeerStatus::PasswordMismatch);

    EXPECT_EQ(b.incoming(Relay::as_peer_updated(a, a.publish(text("a-2")))).verdict(), Verdict::Rejected);
    EXPECT_EQ(b.incoming(Relay::as_message_received(a, a.send(frame_of(send_message(text("hi")))))).verdict(),
              Verdict::Rejected);
    auto sealed = a.crypto->seal_datagram(voice_datagram({7}, 1));
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(b.crypto->open_datagram(10, Bytes(Buf(*sealed))).error().code(),
              uxo::crypto::CryptoError::MissingPeerKey);

    // A snapshot with one peer under another password and one in plain, while this client has a password: both
    // come out with empty user data, and the frame is still rewritten.
    const Buf a_sealed = body_of<proto::UpdatePeer>(a.publish(text("x"))).user_data;
    auto snapshot = frame_of(room_updated({joined({peer(10, a_sealed), peer(30, text("plain"))})}));
    auto r = b.incoming(snapshot);
    ASSERT_EQ(r.verdict(), Verdict::Replaced);
    auto room = std::get<proto::RoomUpdate::Joined>(body_of<proto::RoomUpdated>(r.frame()).updates[0].value).room;
    EXPECT_TRUE(room.peers[0].user_data.empty());
    EXPECT_TRUE(room.peers[1].user_data.empty());
    EXPECT_EQ(b.status(30), PeerStatus::PasswordMismatch);
}

TEST(CipherTransforms, WithoutPasswordContentStaysPlain) {
    Client a(10, nullptr), b(20, nullptr);
    // The room task's own "UpdatePeer" comes in the array form; it leaves in the map form, content unchanged.
    const Bytes array_form = vask::common::rpc::frame::encode_request(std::nullopt, "UpdatePeer",
                                                                      kavo_test::hex("91 c4 02 68 69"));
    auto out = a.outgoing(array_form);
    ASSERT_EQ(out.verdict(), Verdict::Replaced);
    EXPECT_EQ(kavo_test::to_hex(out.frame()), kavo_test::to_hex(kavo_test::hex(R"(93 02 "UpdatePeer" 81 "user_data" c4 02 68 69)")));
    const Bytes sent = a.send(frame_of(send_message(text("hello"))));
    EXPECT_EQ(body_of<proto::SendMessage>(sent).message, text("hello"));

    // A plain message passes once the sender's plain user data has been seen.
    EXPECT_EQ(b.incoming(Relay::as_message_received(a, sent)).verdict(), Verdict::Rejected);
    introduce(a, b, text("a"));
    EXPECT_EQ(b.status(10), PeerStatus::Unencrypted);
    EXPECT_EQ(body_of<proto::MessageReceived>(b.receive(Relay::as_message_received(a, sent))).message, text("hello"));
}

TEST(CipherTransforms, FramesThatPassUnchanged) {
    Client a(10, key_of(1));
    using kavo_test::hex;
    struct Case {
        const char* name;
        Buf frame;
    };
    const std::vector<Case> cases = {
        {"response", hex(R"(94 01 07 c0 81 "message" c4 01 00)")},
        {"error response", hex(R"(94 01 07 "denied" c0)")},
        {"SetPeerPosition", hex(R"(93 02 "SetPeerPosition" 81 "position" 92 00 00)")},
        {"JoinRoom", hex(R"(94 00 01 "JoinRoom" 80)")},
        {"Hello", hex(R"(93 02 "Hello" 81 "stream" "main")")},
        {"unknown", hex(R"(93 02 "Whatever" c0)")},
        {"case differs", hex(R"(93 02 "sendmessage" c0)")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(a.incoming(Bytes(Buf(c.frame))).verdict(), Verdict::Unchanged) << c.name;
        EXPECT_EQ(a.outgoing(Bytes(Buf(c.frame))).verdict(), Verdict::Unchanged) << c.name;
    }
    // Room updates without a peer to open, and peer updates of other kinds.
    EXPECT_EQ(a.incoming(frame_of(room_updated({peer_left(3)}))).verdict(), Verdict::Unchanged);
    EXPECT_EQ(a.incoming(frame_of(room_updated({joined({})}))).verdict(), Verdict::Unchanged);
    proto::PeerUpdated tags;
    tags.peer_id = 3;
    tags.update.value = proto::PeerUpdate::TagsChanged{{"x"}};
    EXPECT_EQ(a.incoming(frame_of(tags)).verdict(), Verdict::Unchanged);
}

TEST(CipherTransforms, FrameKindAndIdAreKept) {
    Client a(10, key_of(1));
    auto request = FrameView::decode(a.send(frame_of(send_message(text("m")), 7)));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->kind, FrameView::Request);
    EXPECT_EQ(request->id, 7u);
    auto notification = FrameView::decode(a.send(frame_of(send_message(text("m")))));
    ASSERT_TRUE(notification);
    EXPECT_EQ(notification->kind, FrameView::Notification);
    // A message from the server (sender 0) is delivered without opening, also when it looks like an envelope.
    const Buf odd = body_of<proto::SendMessage>(a.send(frame_of(send_message(text("m"))))).message;
    auto from_server = a.incoming(frame_of(message_received(0, odd), 9));
    ASSERT_EQ(from_server.verdict(), Verdict::Replaced);
    EXPECT_EQ(body_of<proto::MessageReceived>(from_server.frame()).message, odd);
    EXPECT_EQ(FrameView::decode(from_server.frame())->id, 9u);
}

TEST(CipherTransforms, UndecodableBodiesAreRejected) {
    Client a(10, key_of(1));
    using kavo_test::hex;
    for (const char* method : {"MessageReceived", "RoomUpdated", "PeerUpdated"}) {
        auto frame = vask::common::rpc::frame::encode_request(std::nullopt, method, hex(R"("nonsense")"));
        EXPECT_EQ(a.incoming(frame).verdict(), Verdict::Rejected) << method;
    }
    for (const char* method : {"SendMessage", "UpdatePeer"}) {
        auto frame = vask::common::rpc::frame::encode_request(std::nullopt, method, hex("80"));
        EXPECT_EQ(a.outgoing(frame).verdict(), Verdict::Rejected) << method;
    }
}

TEST(CipherTransforms, CipherOfAnotherRoomPassesNothing) {
    Client a(10, key_of(1), 1);
    uxo::crypto::CipherTransforms other(a.cipher, 2);
    const Bytes hello = vask::common::rpc::frame::encode_request(std::nullopt, "Hello", kavo_test::hex("80"));
    EXPECT_EQ(other.outgoing(view_of(hello)).verdict(), Verdict::Rejected);
    EXPECT_EQ(other.incoming(view_of(hello)).verdict(), Verdict::Rejected);
    EXPECT_EQ(other.incoming(view_of(Bytes(kavo_test::hex("94 01 01 c0 c0")))).verdict(), Verdict::Unchanged);
}

TEST(CipherTransforms, KeyRotation) {
    Client a(10, key_of(1)), b(20, key_of(1));
    uxo::crypto::RoomCryptoTestAccess::set_rotation_limits(*a.crypto, 4, std::uint64_t{1} << 31);
    const Buf first_salt = salt_in(body_of<proto::UpdatePeer>(a.publish(text("a"))).user_data);
    introduce(a, b, text("a"));  // 2 items sealed

    // Datagrams count as well; the fourth sealed item asks the room, once, for its user data again.
    ASSERT_TRUE(a.crypto->seal_datagram(voice_datagram({7}, 1)).ok());
    EXPECT_EQ(a.room->refreshes, 0);
    const Bytes m1 = a.send(frame_of(send_message(text("one"))));
    EXPECT_EQ(a.room->refreshes, 1);
    const Bytes m2 = a.send(frame_of(send_message(text("two"))));
    EXPECT_EQ(a.room->refreshes, 1);
    // Items sealed before the rotation still use the old salt and open.
    EXPECT_EQ(body_of<proto::MessageReceived>(b.receive(Relay::as_message_received(a, m1))).message, text("one"));

    // The next "UpdatePeer" carries a new salt, and the counters start again from 1.
    const Bytes announced = a.publish(text("a"));
    const Buf envelope = body_of<proto::UpdatePeer>(announced).user_data;
    EXPECT_NE(salt_in(envelope), first_salt);
    EXPECT_EQ(envelope[43], 0x01);
    const Bytes m3 = a.send(frame_of(send_message(text("three"))));
    EXPECT_EQ(body_of<proto::SendMessage>(m3).message[9], 0x01);

    b.receive(Relay::as_peer_updated(a, announced));
    EXPECT_EQ(b.status(10), PeerStatus::Encrypted);
    EXPECT_EQ(body_of<proto::MessageReceived>(b.receive(Relay::as_message_received(a, m3))).message, text("three"));
    auto datagram = a.crypto->seal_datagram(voice_datagram({7}, 2));
    ASSERT_TRUE(datagram.ok());
    EXPECT_TRUE(b.crypto->open_datagram(10, Bytes(Buf(*datagram))).ok());

    // Under the new salt the count started again: the user data, "three", the datagram, and now a fourth item.
    EXPECT_EQ(a.room->refreshes, 1);
    a.send(frame_of(send_message(text("4"))));
    EXPECT_EQ(a.room->refreshes, 2);
}

TEST(CipherTransforms, NoRotationWithoutPassword) {
    Client a(10, nullptr);
    uxo::crypto::RoomCryptoTestAccess::set_rotation_limits(*a.crypto, 1, 1);
    for (int i = 0; i < 3; ++i) {
        a.send(frame_of(send_message(text("m"))));
        ASSERT_TRUE(a.crypto->seal_datagram(voice_datagram({7}, 1)).ok());
    }
    EXPECT_EQ(a.room->refreshes, 0);
}
