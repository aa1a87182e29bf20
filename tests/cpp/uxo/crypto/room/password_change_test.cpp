#include "uxo/crypto/room/password_change.h"

#include <gtest/gtest.h>

#include "tests/cpp/support/room_test_util.h"

using namespace room_test;
using crypto_test::key_of;
using crypto_test::text;
using uxo::crypto::PeerStatus;

namespace {

Buf salt_in(const Bytes& update_peer_frame) {
    const Buf envelope = body_of<proto::UpdatePeer>(update_peer_frame).user_data;
    return Buf(envelope.begin() + 11, envelope.begin() + 43);
}

}  // namespace

TEST(PasswordChange, PeerThatNowOpensIsReported) {
    Client a(10, key_of(1)), p(20, key_of(2));
    introduce(p, a, text("p-profile"));
    ASSERT_EQ(a.status(20), PeerStatus::PasswordMismatch);
    const Buf salt_before = salt_in(a.publish(text("a")));

    a.cipher->set_master_key(key_of(2));
    EXPECT_EQ(a.status(20), PeerStatus::Encrypted);
    ASSERT_EQ(a.room->pushed.size(), 1u);
    const Bytes& report = a.room->pushed[0];
    auto view = uxo::crypto::FrameView::decode(report);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->kind, uxo::crypto::FrameView::Notification);
    EXPECT_EQ(view->method, "PeerUpdated");
    const auto body = body_of<proto::PeerUpdated>(report);
    EXPECT_EQ(body, user_data_changed(20, text("p-profile")));
    EXPECT_EQ(a.room->refreshes, 1);

    // The room re-sends its user data under a fresh salt, which the peer can now open; messages follow.
    const Bytes announced = a.publish(text("a"));
    EXPECT_NE(salt_in(announced), salt_before);
    p.receive(Relay::as_peer_updated(a, announced));
    EXPECT_EQ(p.status(10), PeerStatus::Encrypted);
    const Bytes sent = a.send(frame_of(send_message(text("now we talk"))));
    EXPECT_EQ(body_of<proto::MessageReceived>(p.receive(Relay::as_message_received(a, sent))).message,
              text("now we talk"));

    // The same password again: no report, no peer change, but a fresh salt and the user data once more.
    a.cipher->set_master_key(key_of(2));
    EXPECT_EQ(a.room->pushed.size(), 1u);
    EXPECT_EQ(a.status(20), PeerStatus::Encrypted);
    EXPECT_EQ(a.room->refreshes, 2);
    EXPECT_NE(salt_in(a.publish(text("a"))), salt_in(announced));
}

TEST(PasswordChange, OldPeersStopOpeningUntilTheyFollow) {
    Client a(10, key_of(1)), b(20, key_of(1));
    introduce(a, b, text("a"));
    introduce(b, a, text("b"));

    a.cipher->set_master_key(key_of(3));
    EXPECT_EQ(a.status(20), PeerStatus::PasswordMismatch);
    EXPECT_TRUE(a.room->pushed.empty());
    // What a seals now is under the new key: b still holds a's old sender key and cannot open it.
    const Bytes sent = a.send(frame_of(send_message(text("secret"))));
    EXPECT_EQ(b.incoming(Relay::as_message_received(a, sent)).verdict(), Verdict::Rejected);
    // The announced user data turns a into a mismatch for b; once b takes the same password a is reported.
    b.receive(Relay::as_peer_updated(a, a.publish(text("a-new"))));
    EXPECT_EQ(b.status(10), PeerStatus::PasswordMismatch);
    b.cipher->set_master_key(key_of(3));
    ASSERT_EQ(b.room->pushed.size(), 1u);
    EXPECT_EQ(body_of<proto::PeerUpdated>(b.room->pushed[0]), user_data_changed(10, text("a-new")));
    const Bytes again = a.send(frame_of(send_message(text("secret 2"))));
    EXPECT_EQ(body_of<proto::MessageReceived>(b.receive(Relay::as_message_received(a, again))).message,
              text("secret 2"));
}

TEST(PasswordChange, ToAndFromNoPassword) {
    Client a(10, key_of(1)), b(20, key_of(1)), plain(30, nullptr);
    introduce(b, a, text("b"));
    introduce(plain, a, text("plain"));
    ASSERT_EQ(a.status(20), PeerStatus::Encrypted);
    ASSERT_EQ(a.status(30), PeerStatus::PasswordMismatch);

    a.cipher->set_master_key(nullptr);
    EXPECT_EQ(a.status(20), PeerStatus::PasswordMismatch);
    EXPECT_EQ(a.status(30), PeerStatus::Unencrypted);
    EXPECT_TRUE(a.room->pushed.empty());
    EXPECT_EQ(a.room->refreshes, 1);
    EXPECT_EQ(body_of<proto::UpdatePeer>(a.publish(text("a"))).user_data, text("a"));

    // Back to the password: the stored user data of b opens again and is reported; the plain peer stays plain
    // in the map and reads as a mismatch again.
    a.cipher->set_master_key(key_of(1));
    ASSERT_EQ(a.room->pushed.size(), 1u);
    EXPECT_EQ(body_of<proto::PeerUpdated>(a.room->pushed[0]), user_data_changed(20, text("b")));
    EXPECT_EQ(a.status(20), PeerStatus::Encrypted);
    EXPECT_EQ(a.status(30), PeerStatus::PasswordMismatch);
    a.crypto->with_lock([](uxo::crypto::RoomCrypto::State& s) {
        EXPECT_EQ(s.decryptor.peers().at(30).kind, uxo::crypto::PeerState::Kind::Unencrypted);
    });
}

TEST(PasswordChange, ReleasedRoomGetsNothing) {
    Client a(10, key_of(1)), p(20, key_of(2));
    introduce(p, a, text("p"));
    std::weak_ptr<FakeRoom> watch = a.room;
    a.room.reset();
    ASSERT_TRUE(watch.expired());

    a.cipher->set_master_key(key_of(2));
    EXPECT_EQ(a.status(20), PeerStatus::Encrypted);
    EXPECT_EQ(a.cipher->bound_room(), 1u);
}

TEST(PasswordChange, ReportFrame) {
    auto frame = uxo::crypto::write_peer_updated_frame(7, text("ud"));
    ASSERT_TRUE(frame.ok());
    // [2, "PeerUpdated", {"peer_id": 7, "kind": "UserDataChanged", "user_data": bin "ud"}]
    Buf expected = {0x93, 0x02, 0xab};
    for (char c : std::string_view("PeerUpdated")) expected.push_back(static_cast<std::uint8_t>(c));
    expected.push_back(0x83);
    for (auto part : {std::string_view("\xa7peer_id"), std::string_view("\x07\xa4kind\xafUserDataChanged"),
                      std::string_view("\xa9user_data\xc4\x02ud")}) {
        expected.insert(expected.end(), part.begin(), part.end());
    }
    EXPECT_EQ(buf(*frame), expected);
}
