// Message bodies and reading an intercepted "UpdatePeer" frame back.
#include <gtest/gtest.h>

#include "tests/cpp/support/test_bytes.h"
#include "vask/common/protocol/bodies.h"
#include "vask/common/protocol/msgpack.h"

using namespace vask::common::protocol;
using vask::common::BytesMut;
using kavo_test::expect_refusals;
using kavo_test::hex;
using kavo_test::to_hex;

namespace {

// Decodes the hex text as a T and writes the result back out, so a test can compare any accepted
// input form with one canonical encoding. A refusal comes back as "refused: " plus its text, which
// then fails the equality with a readable message instead of stopping the test.
template <class T>
std::string reencoded(const char* in) {
    auto r = T::decode(hex(in));
    if (!r) return "refused: " + r.error().text;
    BytesMut out;
    r->encode(out);
    return to_hex(out);
}

}  // namespace

TEST(MessageReceivedCodec, FormsAndCanonicalOutput) {
    // The canonical form is a map with field names as keys, 5 as a positive fixint and the message
    // as a bin8. Every accepted form below must re-encode to exactly these bytes.
    const std::string canonical = to_hex(hex("82 \"sender_peer_id\" 05 \"message\" c4 01 01"));
    // Array form: the fields come by position, with the sender id first.
    EXPECT_EQ(reencoded<MessageReceived>("92 05 c4 01 01"), canonical);
    // Integer keys name fields by index, 0 for the sender and 1 for the message, and may come in
    // any order; here the message comes first.
    EXPECT_EQ(reencoded<MessageReceived>("82 01 c4 01 01 00 05"), canonical);
    // An unknown key and its nested map are skipped, and a message given as an array of integers
    // becomes bytes.
    EXPECT_EQ(reencoded<MessageReceived>("83 \"sender_peer_id\" 05 \"other\" 81 01 02 \"message\" 91 01"), canonical);
    // Wider markers, an int16 for 5 and a bin16 for one byte, are accepted but written back in
    // their smallest form.
    EXPECT_EQ(reencoded<MessageReceived>("82 \"sender_peer_id\" d1 00 05 \"message\" c5 00 01 01"), canonical);
    // A str fills the byte field and is written back as a bin holding the same three bytes.
    EXPECT_EQ(reencoded<MessageReceived>("82 \"sender_peer_id\" 07 \"message\" \"abc\""),
              to_hex(hex("82 \"sender_peer_id\" 07 \"message\" c4 03 61 62 63")));
    // The largest u64, given as a uint64 marker followed by eight 0xff bytes, is kept exactly.
    auto max = MessageReceived::decode(hex("92 cf ff ff ff ff ff ff ff ff c4 00"));
    ASSERT_TRUE(max.ok());
    EXPECT_EQ(max->sender_peer_id, UINT64_MAX);
    BytesMut out;
    MessageReceived{7, {1, 2}}.encode(out);
    // Encoding a freshly built value gives the map form: 0xae is a fixstr of 14 bytes holding the
    // sender key, and 0xa7 is a fixstr of 7 holding the message key.
    EXPECT_EQ(to_hex(out), to_hex(hex("82 ae 73 65 6e 64 65 72 5f 70 65 65 72 5f 69 64 07 a7 6d 65 73 73 61 67 65 c4 02 01 02")));

    // A too-short array reports "invalid length" and a too-long one "array had incorrect length".
    // A repeated key is refused as a duplicate even when its value is a nil that would fail by
    // type, while a nil first message fails by type. A bin that announces 5 bytes but holds 1
    // reaches the end of the data.
    expect_refusals([](auto b) { return MessageReceived::decode(b); }, {
        {"80", "missing field `sender_peer_id`"},
        {"81 \"sender_peer_id\" 01", "missing field `message`"},
        {"82 \"sender_peer_id\" 01 \"message\" 93 01 02 cd 01 2c", "invalid value: integer `300`, expected u8"},
        {"82 \"sender_peer_id\" ff \"message\" c4 00", "invalid value: integer `-1`, expected u64"},
        {"82 \"sender_peer_id\" d3 ff ff ff ff ff ff ff ff \"message\" c4 00", "invalid value: integer `-1`, expected u64"},
        {"82 \"sender_peer_id\" c2 \"message\" c4 00", "invalid type: boolean `false`, expected u64"},
        {"82 \"sender_peer_id\" 91 01 \"message\" c4 00", "wrong msgpack marker FixArray(1)"},
        {"82 \"sender_peer_id\" c4 00 \"message\" c4 00", "wrong msgpack marker Bin8"},
        {"82 \"sender_peer_id\" d4 01 00 \"message\" c4 00", "wrong msgpack marker FixExt1"},
        {"83 \"sender_peer_id\" 01 \"message\" c4 00 \"message\" c0", "duplicate field `message`"},
        {"83 \"sender_peer_id\" 01 \"message\" c0 \"message\" c4 00", "invalid type: unit value, expected byte array"},
        {"91 01", "invalid length 1, expected struct MessageReceived with 2 elements"},
        {"93 01 c4 00 c0", "array had incorrect length, expected 2"},
        {"82 \"sender_peer_id\" 01 \"message\" c4 05 01", "IO error while reading data: unexpected end of file"},
    });
}

// The target list is optional. An absent key and a nil both re-encode as an explicit nil, and an
// empty array stays empty. A bin, or a list of wider integers, becomes a list of integers in their
// smallest form: uint16 300 stays cd 01 2c, while int8 5 shrinks to 05.
TEST(SendMessageCodec, TargetsAbsentEmptyOrListed) {
    EXPECT_EQ(reencoded<SendMessage>("81 \"message\" c4 00"),
              to_hex(hex("82 \"target_peer_ids\" c0 \"message\" c4 00")));
    EXPECT_EQ(reencoded<SendMessage>("82 \"target_peer_ids\" 90 \"message\" c4 00"),
              to_hex(hex("82 \"target_peer_ids\" 90 \"message\" c4 00")));
    EXPECT_EQ(reencoded<SendMessage>("82 \"target_peer_ids\" c4 02 03 04 \"message\" c4 00"),
              to_hex(hex("82 \"target_peer_ids\" 92 03 04 \"message\" c4 00")));
    EXPECT_EQ(reencoded<SendMessage>("92 c0 c4 00"), to_hex(hex("82 \"target_peer_ids\" c0 \"message\" c4 00")));
    EXPECT_EQ(reencoded<SendMessage>("92 92 cd 01 2c d0 05 c4 00"),
              to_hex(hex("82 \"target_peer_ids\" 92 cd 01 2c 05 \"message\" c4 00")));
    // The decoded value keeps absent and empty apart: no key gives no list at all, while an empty
    // array gives a present list with no items.
    auto absent = SendMessage::decode(hex("81 \"message\" c4 00"));
    ASSERT_TRUE(absent.ok());
    EXPECT_FALSE(absent->target_peer_ids);
    auto empty = SendMessage::decode(hex("82 \"target_peer_ids\" 90 \"message\" c4 00"));
    ASSERT_TRUE(empty.ok());
    ASSERT_TRUE(empty->target_peer_ids);
    EXPECT_TRUE(empty->target_peer_ids->empty());

    // In the last case the two-byte bin is read as a two-element record, so the length check
    // passes, and its first byte, 1, reaches the optional target list, which refuses an integer.
    expect_refusals([](auto b) { return SendMessage::decode(b); }, {
        {"81 \"target_peer_ids\" c0", "missing field `message`"},
        {"91 c4 00", "invalid length 1, expected struct SendMessage with 2 elements"},
        {"93 c0 c4 00 c0", "array had incorrect length, expected 2"},
        {"82 \"target_peer_ids\" 80 \"message\" c4 00", "invalid type: map, expected a sequence"},
        {"82 \"target_peer_ids\" \"x\" \"message\" c4 00", "invalid type: string \"x\", expected a sequence"},
        {"82 \"target_peer_ids\" 92 01 ff \"message\" c4 00", "invalid value: integer `-1`, expected u64"},
        {"83 \"target_peer_ids\" c0 \"target_peer_ids\" c0 \"message\" c4 00", "duplicate field `target_peer_ids`"},
        // Every field of a record given as a bin is a small integer.
        {"c4 02 01 02", "invalid type: integer `1`, expected option"},
    });
}

TEST(DecodeRequest, UpdatePeerFrames) {
    // A request frame is a four-element array: type 0, the request id 300 as a uint16, the method
    // name, and the body in map form.
    auto request = hex("94 00 cd 01 2c \"UpdatePeer\" 81 \"user_data\" c4 01 09");
    auto r = msgpack::decode_request<UpdatePeer>(request);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->id, 300u);
    EXPECT_EQ(r->body.user_data, (BytesMut{9}));

    // A notification has three elements, type 2 and no id, and its body may use the array form.
    auto notification = hex("93 02 \"UpdatePeer\" 91 c4 01 09");
    auto n = msgpack::decode_request<UpdatePeer>(notification);
    ASSERT_TRUE(n.ok());
    EXPECT_FALSE(n->id);
    EXPECT_EQ(n->body.user_data, (BytesMut{9}));

    // Round trip through the frame writer.
    auto frame = msgpack::encode_rpc(7, UpdatePeer{{1, 2, 3}});
    ASSERT_TRUE(frame.ok());
    // The frame writer's output decodes back with the same id and bytes, so the writer and the
    // reader agree on the request layout.
    auto back = msgpack::decode_request<UpdatePeer>(frame->span());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->id, 7u);
    EXPECT_EQ(back->body.user_data, (BytesMut{1, 2, 3}));

    // A 30-byte frame with one byte after the params.
    auto trailing = hex("93 02 \"UpdatePeer\" 81 \"user_data\" c4 03 01 02 03 c0");
    // The 30 bytes are the array marker, the type, 11 for the method name, 1 for the map marker,
    // 10 for the key, 5 for the bin and the trailing nil; the refusal reports this as 1 of 30.
    ASSERT_EQ(trailing.size(), 30u);
    // Unlike a bare body decode, the frame reader refuses trailing bytes. A frame of type 1, or
    // one naming another method, is refused as not this request. An empty array is refused as an
    // empty struct, and an unknown type code is reported along with the array length.
    expect_refusals([](auto b) { return msgpack::decode_request<UpdatePeer>(b); }, {
        {"93 02 \"UpdatePeer\" 81 \"user_data\" c4 03 01 02 03 c0", "trailing bytes in request 1/30"},
        {"94 01 01 c0 c0", "not a UpdatePeer request"},
        {"93 02 \"SendMessage\" 81 \"user_data\" c4 00", "not a UpdatePeer request"},
        {"93 02 \"UpdatePeer\" 80", "missing field `user_data`"},
        {"93 02 \"UpdatePeer\" 81 \"user_data\" c4 05 01", "IO error while reading data: unexpected end of file"},
        {"90", "empty struct"},
        {"94 03 01 \"UpdatePeer\" 80", "invalid code 3, expected 0-2, length: 4"},
    });
}

// "RoomUpdated" is read in one pass when it has the usual form and by the full reader otherwise; both must give
// the same body or the same refusal for every input.
TEST(RoomUpdatedCodec, OnePassReadingAgreesWithTheFullReader) {
    // A media record with a nested properties map. The media, peer and room texts are spliced into
    // larger bodies below.
    const std::string media = "83 \"id\" 01 \"properties\" 82 \"codec\" \"opus\" \"kind\" \"audio\" \"paused\" c2";
    const std::string peer = "85 \"id\" cd 03 e8 \"user_id\" \"u1\" \"user_data\" c4 02 01 02 \"medias\" 91 " + media +
                             " \"tags\" 92 \"speaker\" \"t\"";
    const std::string room = "84 \"id\" \"r\" \"customer\" \"c\" \"user_data\" c4 00 \"peers\" 91 " + peer;
    // Wraps a room in a body holding one "Joined" update, which also carries media ids and the own
    // peer id.
    auto joined = [&](const std::string& r) {
        return "81 \"updates\" 91 84 \"kind\" \"Joined\" \"room\" " + r + " \"media_ids\" 92 01 02 \"own_peer_id\" 07";
    };
    // Each case is later read whole, cut short and under several budgets, so every case also
    // yields a set of end-of-data and depth refusals on which both readers must agree.
    std::vector<std::string> cases = {
        joined(room),
        // The other variants, and several updates in one body.
        "81 \"updates\" 94 82 \"kind\" \"Left\" \"reason\" \"PeerKicked\" 82 \"kind\" \"UserDataChanged\" \"user_data\" "
        "\"ab\" 82 \"kind\" \"PeerJoined\" \"peer\" " + peer + " 82 \"kind\" \"PeerLeft\" \"peer_id\" d0 05",
        "81 \"updates\" 90",
        "81 \"updates\" c4 00",
        // Forms of the full reader only: "kind" last, an integer key, a record as an array, a unit map, bin strings.
        "81 \"updates\" 91 82 \"peer_id\" 05 \"kind\" \"PeerLeft\"",
        "81 00 91 82 \"kind\" \"PeerLeft\" \"peer_id\" 05",
        "91 91 82 \"kind\" \"PeerLeft\" \"peer_id\" 05",
        "81 \"updates\" 91 82 \"kind\" \"PeerJoined\" \"peer\" 94 01 \"u\" c4 00 90",
        "81 \"updates\" 91 82 \"kind\" \"Left\" \"reason\" 81 \"RoomClosing\" c0",
        "81 \"updates\" 91 82 \"kind\" \"PeerJoined\" \"peer\" 84 \"id\" 01 \"user_id\" c4 01 61 \"user_data\" 91 05 "
        "\"medias\" 90",
        "81 \"updates\" 91 82 \"kind\" \"PeerLeft\" \"peer_id\" 05 \"extra\"",
        // Dynamic values: every scalar form, nesting, repeated and unordered keys, non-finite floats, bin keys.
        joined("84 \"id\" \"r\" \"customer\" \"c\" \"user_data\" c4 00 \"peers\" 91 84 \"id\" 01 \"user_id\" \"u\" "
               "\"user_data\" c4 00 \"medias\" 91 83 \"id\" 01 \"properties\" 9c c0 c3 ff d1 ff 00 d0 05 cc ff "
               "ca 7f c0 00 00 cb 3f f8 00 00 00 00 00 00 \"x\" 90 83 \"b\" 01 \"a\" 02 \"b\" 03 82 \"a\" 01 c4 01 62 02 "
               "\"paused\" c3"),
        joined("84 \"id\" \"r\" \"customer\" \"c\" \"user_data\" c4 00 \"peers\" 91 84 \"id\" 01 \"user_id\" \"u\" "
               "\"user_data\" c4 00 \"medias\" 91 83 \"id\" 01 \"properties\" 81 c4 01 61 01 \"paused\" c2"),
        // Refusals, which only the full reader reports.
        joined("84 \"id\" \"r\" \"customer\" \"c\" \"user_data\" c4 00 \"peers\" 91 84 \"id\" 01 \"user_id\" a1 ff "
               "\"user_data\" c4 00 \"medias\" 90"),
        joined("84 \"id\" \"r\" \"customer\" \"c\" \"user_data\" c4 00 \"peers\" 91 84 \"id\" 01 \"user_id\" \"u\" "
               "\"user_data\" c4 00 \"medias\" 91 83 \"id\" ce 00 01 00 00 \"properties\" c0 \"paused\" c2"),
        joined("84 \"id\" \"r\" \"customer\" \"c\" \"user_data\" c4 00 \"peers\" 91 84 \"id\" ff \"user_id\" \"u\" "
               "\"user_data\" c4 00 \"medias\" 90"),
        joined("83 \"id\" \"r\" \"customer\" \"c\" \"user_data\" c4 00"),
        "81 \"updates\" 91 82 \"kind\" \"PeerLeft\" \"peer_id\" 05 c1",
        "81 \"updates\" 91 83 \"kind\" \"PeerLeft\" \"peer_id\" 05 \"kind\" \"PeerLeft\"",
        "81 \"updates\" 91 82 \"kind\" \"Gone\" \"peer_id\" 05",
    };
    // Nested lists that announce far more items than the body holds (each is refused at the end of the data,
    // and none reserves room for its announced count).
    std::string announced;
    // Each "dd 7f ff ff ff" is an Array32 announcing 0x7fffffff items, and its first item is the
    // next such array. The 900 of them nest under the properties key until the data ends.
    for (int k = 0; k < 900; ++k) announced += "dd 7f ff ff ff ";
    cases.push_back(joined("84 \"id\" \"r\" \"customer\" \"c\" \"user_data\" c4 00 \"peers\" 91 84 \"id\" 01 "
                           "\"user_id\" \"u\" \"user_data\" c4 00 \"medias\" 91 83 \"id\" 01 \"properties\" " + announced));
    for (const auto& c : cases) {
        const BytesMut bytes = hex(c);
        // Each case is read whole, one byte short and cut in half, so truncation is checked at
        // several points. No case is empty, so size() - 1 does not wrap.
        for (std::size_t cut : {bytes.size(), bytes.size() - 1, bytes.size() / 2}) {
            std::span<const std::uint8_t> data(bytes.data(), cut);
            // Budgets 6 and 9 stop the room cases at different nesting depths, so both readers
            // must report the depth refusal at the same point. A budget of 1024, or none, lets the
            // 900-level case run on to the end of its data.
            for (std::size_t budget : {std::size_t{1024}, std::size_t{6}, std::size_t{9}, kNoDepthLimit}) {
                auto one_pass = RoomUpdated::decode(data, DecodeOptions{budget});
                auto full = RoomUpdated::decode_general(data, DecodeOptions{budget});
                SCOPED_TRACE(c + " cut " + std::to_string(cut) + " budget " + std::to_string(budget));
                // When the readers disagree, the message shows the refusal of whichever one
                // failed.
                ASSERT_EQ(one_pass.ok(), full.ok()) << (full.ok() ? one_pass.error().text : full.error().text);
                if (full.ok()) {
                    // When both accept, the two bodies must compare equal.
                    EXPECT_TRUE(*one_pass == *full);
                } else {
                    // When both refuse, the texts must match exactly.
                    EXPECT_EQ(one_pass.error().text, full.error().text);
                }
            }
        }
    }
}
