/*
 * Checks the frames written by msgpack::encode_rpc and the Hello reply reader. A request frame is
 * a four-element array: type 0, the id in its shortest unsigned form, the method name, and the
 * body as a map keyed by field names. Passing no id gives a three-element notification of type 2.
 * Bodies leave out an absent status message, token or third coordinate, but an absent reconnect
 * peer id is written as nil.
 */
#include <gtest/gtest.h>

#include "tests/cpp/support/test_bytes.h"
#include "vask/common/protocol/bodies.h"
#include "vask/common/protocol/msgpack.h"

using namespace vask::common::protocol;
using kavo_test::hex;
using kavo_test::to_hex;

namespace {

// Encodes the body as a frame with the given id, or as a notification when there is none, and
// returns the frame's hex text.
template <class Body>
std::string frame_hex(std::optional<std::uint32_t> id, const Body& body) {
    auto f = msgpack::encode_rpc(id, body);
    EXPECT_TRUE(f.ok());
    return to_hex(f->span());
}

}  // namespace

TEST(EncodeRpc, RequestIdsTakeTheirShortestForm) {
    // These are the edges of each width: fixint up to 127, uint8 up to 255, uint16 up to 65535,
    // and uint32 above that.
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "00"},           {127, "7f"},          {128, "cc 80"},          {255, "cc ff"},
        {256, "cd 01 00"},   {65535, "cd ff ff"},  {65536, "ce 00 01 00 00"}, {109467334, "ce 06 86 56 c6"},
    };
    for (auto [id, bytes] : cases) {
        // Hello{} encodes its stream as "main".
        EXPECT_EQ(frame_hex(id, Hello{}), to_hex(hex(std::string("94 00 ") + bytes + " \"Hello\" 81 \"stream\" \"main\"")))
            << id;
    }
}

TEST(EncodeRpc, RoomStatusChangedNotificationWithoutMessage) {
    auto f = msgpack::encode_rpc(std::nullopt, RoomStatusChanged{RoomStatus::Joined, std::nullopt});
    ASSERT_TRUE(f.ok());
    // The 35 bytes are the array marker, type 2, 18 for the method name, the map marker, 7 for
    // "status" and 7 for "Joined"; no message key is written.
    EXPECT_EQ(f->size(), 35u);
    EXPECT_EQ(to_hex(f->span()), to_hex(hex("93 02 \"RoomStatusChanged\" 81 \"status\" \"Joined\"")));
    EXPECT_EQ(frame_hex(std::nullopt, RoomStatusChanged{RoomStatus::Closed, "bye"}),
              to_hex(hex("93 02 \"RoomStatusChanged\" 82 \"status\" \"Closed\" \"message\" \"bye\"")));
}

TEST(EncodeRpc, RequestReconnectTokenPeerIdOrNil) {
    EXPECT_EQ(frame_hex(3, RequestReconnectToken{}),
              to_hex(hex("94 00 03 \"RequestReconnectToken\" 81 \"peer_id\" c0")));
    EXPECT_EQ(frame_hex(3, RequestReconnectToken{300}),
              to_hex(hex("94 00 03 \"RequestReconnectToken\" 81 \"peer_id\" cd 01 2c")));
}

TEST(EncodeRpc, UpdatePeerNamedAndUnnamed) {
    EXPECT_EQ(frame_hex(std::nullopt, UpdatePeer{}), to_hex(hex("93 02 \"UpdatePeer\" 81 \"user_data\" c4 00")));
    vask::common::BytesMut out;
    UpdatePeer{{1, 2}}.encode(out);
    EXPECT_EQ(to_hex(out), "81 a9 75 73 65 72 5f 64 61 74 61 c4 02 01 02");
    out.clear();
    // FieldNames::Off writes the array form, with the fields by position.
    UpdatePeer{}.encode(out, FieldNames::Off);
    EXPECT_EQ(to_hex(out), "91 c4 00");
}

TEST(EncodeRpc, JoinRoomWithAndWithoutToken) {
    JoinRoom j;
    j.room_id = "r";
    j.user_data = {0xAB};
    // A position without z is written as a two-element array of float32 values. With a token set,
    // the token becomes the first key and the map grows to four entries, and z adds a third float.
    j.position = Position{1.5f, -2.0f, std::nullopt};
    EXPECT_EQ(frame_hex(1, j), to_hex(hex("94 00 01 \"JoinRoom\" 83 \"room_id\" \"r\" \"user_data\" c4 01 ab "
                                          "\"position\" 92 ca 3f c0 00 00 ca c0 00 00 00")));
    j.token = "t";
    j.position.z = 0.0f;
    EXPECT_EQ(frame_hex(1, j), to_hex(hex("94 00 01 \"JoinRoom\" 84 \"token\" \"t\" \"room_id\" \"r\" \"user_data\" "
                                          "c4 01 ab \"position\" 93 ca 3f c0 00 00 ca c0 00 00 00 ca 00 00 00 00")));
}

TEST(HelloReply, OnlyNilIsAccepted) {
    EXPECT_TRUE(Hello::decode_reply(hex("c0")).ok());
    EXPECT_TRUE(Hello::decode_reply(hex("c0 01")).ok());  // nothing after the first value is looked at
    const std::pair<const char*, const char*> refused[] = {
        {"80", "wrong msgpack marker FixMap(0)"},
        {"90", "wrong msgpack marker FixArray(0)"},
        {"a1 61", "wrong msgpack marker FixStr(1)"},
        {"05", "wrong msgpack marker FixPos(5)"},
        {"c3", "wrong msgpack marker True"},
        {"", "IO error while reading marker: failed to fill whole buffer"},
    };
    for (auto [in, text] : refused) {
        auto r = Hello::decode_reply(hex(in));
        ASSERT_FALSE(r.ok()) << in;
        EXPECT_EQ(r.error().text, text);
        // The kind is checked only for non-empty input; for empty input only the end-of-data text
        // is checked.
        if (*in) {
            EXPECT_EQ(r.error().kind, vask::common::rpc::RpcDecodeKind::TypeMismatch);
        }
    }
}
