// The reading and writing rules shared by every room protocol type, shown through the smallest bodies.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tests/cpp/support/test_bytes.h"
#include "vask/common/protocol/bodies.h"
#include "vask/common/protocol/buffered_value.h"

using namespace vask::common::protocol;
using kavo_test::expect_refusals;
using kavo_test::hex;
using kavo_test::to_hex;

namespace {

// Adapters that let expect_refusals call the static decoders through one callable.
auto update_peer = [](std::span<const std::uint8_t> b) { return UpdatePeer::decode(b); };
auto status_changed = [](std::span<const std::uint8_t> b) { return RoomStatusChanged::decode(b); };

// Builds depth nested arrays as hex text: depth - 1 one-element arrays around an empty one. For
// example, 3 gives "91 91 90 " and 0 gives an empty string.
std::string nested_arrays(std::size_t depth) {
    std::string s;
    for (std::size_t k = 0; k < depth; ++k) s += k + 1 < depth ? "91 " : "90 ";
    return s;
}

}  // namespace

// Each form must give the same two bytes. An index key may use any unsigned width, but a signed
// one is refused (see the refusals below).
TEST(UpdatePeerDecode, AcceptedForms) {
    const char* forms[] = {
        "81 \"user_data\" c4 02 01 02",           // canonical
        "91 c4 02 01 02",                          // array form
        "81 00 c4 02 01 02",                       // index key
        "81 cd 00 00 c4 02 01 02",                 // index key in any unsigned form
        "81 c4 09 75 73 65 72 5f 64 61 74 61 c4 02 01 02",  // key as bin
        "81 \"user_data\" 92 01 02",               // bytes as an array of integers
        "81 \"user_data\" 92 d0 01 d1 00 02",      // ... in any integer form
        "82 01 c0 \"user_data\" c4 02 01 02",      // index 1 names no field: skipped
        "82 \"other\" 92 81 a1 78 a1 ff c0 \"user_data\" c4 02 01 02",  // skipped values need not be UTF-8
    };
    for (const char* f : forms) {
        auto r = UpdatePeer::decode(hex(f));
        ASSERT_TRUE(r.ok()) << f << ": " << r.error().text;
        EXPECT_EQ(r->user_data, (vask::common::BytesMut{1, 2})) << f;
    }
    // A str also fills a byte field: "ab" gives 0x61 and 0x62.
    auto str = UpdatePeer::decode(hex("81 \"user_data\" a2 61 62"));
    ASSERT_TRUE(str.ok());
    EXPECT_EQ(str->user_data, (vask::common::BytesMut{0x61, 0x62}));
    auto invalid_utf8 = UpdatePeer::decode(hex("81 \"user_data\" a1 ff"));
    ASSERT_TRUE(invalid_utf8.ok());  // a byte field takes a str's bytes as they are
    EXPECT_EQ(invalid_utf8->user_data, (vask::common::BytesMut{0xFF}));
    // Bytes after the body's value are not looked at.
    EXPECT_TRUE(UpdatePeer::decode(hex("81 \"user_data\" c4 00 c0")).ok());
    // An empty array gives empty user data.
    EXPECT_TRUE(UpdatePeer::decode(hex("81 \"user_data\" 90")).ok());
}

TEST(UpdatePeerDecode, Refusals) {
    // Index 0 and the name both select user_data, so giving both is a duplicate. Only a bin, a
    // str, or an array of integers from 0 to 255 fills the bytes. When data runs out inside a
    // fixed-width part (a marker, a length, a number or an extension type), the error reports
    // failing to fill the buffer. A declared payload that runs short reports end of file. An
    // Array32 announcing 0xffffffff items is read item by item until the data ends.
    expect_refusals(update_peer, {
        {"80", "missing field `user_data`"},
        {"90", "invalid length 0, expected struct UpdatePeer with 1 element"},
        {"92 c4 00 c4 00", "array had incorrect length, expected 1"},
        {"82 \"user_data\" c4 00 \"user_data\" c4 00", "duplicate field `user_data`"},
        {"82 \"user_data\" c0 \"user_data\" c4 00", "invalid type: unit value, expected byte array"},
        {"82 00 c4 00 \"user_data\" c4 00", "duplicate field `user_data`"},
        {"81 \"user_data\" 92 01 cd 01 00", "invalid value: integer `256`, expected u8"},
        {"81 \"user_data\" 91 ff", "invalid value: integer `-1`, expected u8"},
        {"81 \"user_data\" 91 a1 61", "wrong msgpack marker FixStr(1)"},
        {"81 \"user_data\" 91 c0", "invalid type: unit value, expected u8"},
        {"81 \"user_data\" 91 ca 3f 80 00 00", "invalid type: floating point `1.0`, expected u8"},
        {"81 \"user_data\" 91 cb 3f f8 00 00 00 00 00 00", "invalid type: floating point `1.5`, expected u8"},
        {"81 \"user_data\" 05", "invalid type: integer `5`, expected byte array"},
        {"81 \"user_data\" c3", "invalid type: boolean `true`, expected byte array"},
        {"81 \"user_data\" 80", "invalid type: map, expected byte array"},
        {"81 d0 00 c4 00", "invalid type: integer `0`, expected field identifier"},
        {"81 c0 c4 00", "invalid type: unit value, expected field identifier"},
        {"81 90 c4 00", "invalid type: sequence, expected field identifier"},
        {"c0", "invalid type: unit value, expected struct UpdatePeer"},
        {"05", "invalid type: integer `5`, expected struct UpdatePeer"},
        {"a2 61 62", "invalid type: string \"ab\", expected struct UpdatePeer"},
        {"a3 61 22 0a", "invalid type: string \"a\\\"\\n\", expected struct UpdatePeer"},
        {"d4 01 00", "invalid type: newtype struct, expected struct UpdatePeer"},
        // A bin where a record is expected is read as an array of its bytes.
        {"c4 00", "invalid length 0, expected struct UpdatePeer with 1 element"},
        {"c4 01 05", "invalid type: integer `5`, expected byte array"},
        // End of data and the reserved marker.
        {"", "IO error while reading marker: failed to fill whole buffer"},
        {"81", "IO error while reading marker: failed to fill whole buffer"},
        {"81 a5 61 62", "IO error while reading data: unexpected end of file"},
        {"81 d9", "IO error while reading data: failed to fill whole buffer"},
        {"81 01 cd 01", "IO error while reading data: failed to fill whole buffer"},
        {"81 01 c7 05", "IO error while reading data: failed to fill whole buffer"},
        {"81 01 d4 01", "IO error while reading data: unexpected end of file"},
        {"c1", "wrong msgpack marker Reserved"},
        {"81 01 92 01 c1", "wrong msgpack marker Reserved"},
        {"81 \"user_data\" dd ff ff ff ff 01", "IO error while reading marker: failed to fill whole buffer"},
    });
}

TEST(NestingBudget, ExactBoundary) {
    // The body's map is one level; 1022 nested arrays under an unknown key still fit, 1023 do not.
    auto body = [](std::size_t arrays) { return hex("82 01 " + nested_arrays(arrays) + " \"user_data\" c4 00"); };
    // The map plus 1022 arrays makes 1023 levels, which fit. One more array makes 1024, which is
    // refused.
    EXPECT_TRUE(UpdatePeer::decode(body(1022)).ok());
    auto r = UpdatePeer::decode(body(1023));
    ASSERT_FALSE(r.ok());
    // Besides its text, the refusal carries its own kind, DepthLimit.
    EXPECT_EQ(r.error().text, "depth limit exceeded");
    EXPECT_EQ(r.error().kind, vask::common::msgpack::RpcDecodeKind::DepthLimit);
    // A byte string given as an array takes its level too.
    EXPECT_TRUE(UpdatePeer::decode(hex("81 \"user_data\" 90")).ok());
    // Buffered values count the same way: 1023 nested arrays, 1024 refused.
    EXPECT_TRUE(BufferedValue::decode(hex(nested_arrays(1023))).ok());
    // Here 1023 levels also pass and 1024 are refused, matching the body decode above, where the
    // map supplies the 1023rd level.
    auto b = BufferedValue::decode(hex(nested_arrays(1024)));
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().text, "depth limit exceeded");
    // Extensions take a level as well.
    EXPECT_FALSE(BufferedValue::decode(hex(nested_arrays(1024).substr(0, 1023 * 3) + "d4 01 00")).ok());
}

TEST(NestingBudget, ParametersOfTheReader) {
    // A limit of its own (the bindings' readers) and an unlimited one with 0xC1 as invalid data (frame skipping).
    auto deep = hex(nested_arrays(5));
    // A budget of n admits n - 1 levels, so five nested arrays pass with 6 and are refused with 5.
    EXPECT_TRUE(BufferedValue::decode(deep, DecodeOptions{6}).ok());
    EXPECT_FALSE(BufferedValue::decode(deep, DecodeOptions{5}).ok());
    auto very_deep = hex(nested_arrays(5000));
    // With no limit, 5000 levels are read.
    EXPECT_TRUE(BufferedValue::decode(very_deep, DecodeOptions{kNoDepthLimit, ReservedMarker::InvalidData}).ok());
    // Leaving a container keeps the budget unlimited: sibling containers after the first one are read as well.
    EXPECT_TRUE(BufferedValue::decode(hex("93 90 91 80 92 90 90"), DecodeOptions{kNoDepthLimit, ReservedMarker::InvalidData}).ok());
    // Under InvalidData the reserved marker 0xc1 is refused as invalid data, with kind
    // InvalidData, instead of the default "wrong msgpack marker Reserved" text.
    auto reserved = BufferedValue::decode(hex("91 c1"), DecodeOptions{kNoDepthLimit, ReservedMarker::InvalidData});
    ASSERT_FALSE(reserved.ok());
    EXPECT_EQ(reserved.error().text, "IO error while reading data: invalid data");
    EXPECT_EQ(reserved.error().kind, vask::common::msgpack::RpcDecodeKind::InvalidData);
}

// Joined is accepted by name as a str or a bin, by its index 1 in any unsigned width, or as a
// one-entry map from the name, the index or the bin name to nil. In each case the message stays
// absent.
TEST(RoomStatusDecode, AcceptedForms) {
    const char* joined[] = {"\"Joined\"", "c4 06 4a 6f 69 6e 65 64", "01", "cd 00 01", "cf 00 00 00 00 00 00 00 01",
                            "81 \"Joined\" c0", "81 01 c0", "81 c4 06 4a 6f 69 6e 65 64 c0"};
    for (const char* form : joined) {
        auto r = RoomStatusChanged::decode(hex(std::string("81 \"status\" ") + form));
        ASSERT_TRUE(r.ok()) << form << ": " << r.error().text;
        EXPECT_EQ(r->status, RoomStatus::Joined);
        EXPECT_FALSE(r->message);
    }
}

TEST(RoomStatusDecode, Refusals) {
    // Index 3 is past the three variants, signed forms are refused even for valid indexes, and
    // names are case-sensitive. A bin name is read lossily, so its invalid byte shows as the
    // replacement character, while a str name with invalid UTF-8 is refused. The map form must
    // have exactly one entry, and its value must be nil. The message takes a str, or a bin only if
    // it holds valid UTF-8.
    expect_refusals(status_changed, {
        {"81 \"status\" 03", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {"81 \"status\" ff", "invalid type: integer `-1`, expected variant identifier"},
        {"81 \"status\" d0 01", "invalid type: integer `1`, expected variant identifier"},
        {"81 \"status\" \"joined\"", "unknown variant `joined`, expected one of `Joining`, `Joined`, `Closed`"},
        {"81 \"status\" c4 02 4a ff", "unknown variant `J\xEF\xBF\xBD`, expected one of `Joining`, `Joined`, `Closed`"},
        {"81 \"status\" a2 4a ff", "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
        {"81 \"status\" 81 \"Joined\" 00", "wrong msgpack marker FixPos(0)"},
        {"81 \"status\" 80", "array had incorrect length, expected 0"},
        {"81 \"status\" 82 \"Joined\" c0 \"Closed\" c0", "array had incorrect length, expected 2"},
        {"81 \"status\" c0", "invalid type: unit value, expected variant identifier"},
        {"81 \"status\" ca 3f 80 00 00", "invalid type: floating point `1.0`, expected variant identifier"},
        {"81 \"status\" 90", "invalid type: sequence, expected variant identifier"},
        {"80", "missing field `status`"},
        {"81 \"message\" \"x\"", "missing field `status`"},
        {"91 \"Joined\"", "invalid length 1, expected struct RoomStatusChanged with 2 elements"},
        {"93 \"Joined\" c0 c0", "array had incorrect length, expected 2"},
        {"82 \"status\" \"Joined\" \"message\" a1 ff",
         "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"82 \"status\" \"Joined\" \"message\" a2 e2 82",
         "string found to be invalid utf8: incomplete utf-8 byte sequence from index 0"},
        {"82 \"status\" \"Joined\" \"message\" c4 01 ff", "invalid value: byte array, expected a string"},
        {"82 \"status\" \"Joined\" \"message\" 05", "invalid type: integer `5`, expected a string"},
        // Read from a bin, every field is a small integer; an optional field then expects an option.
        {"c4 02 01 00", "invalid type: integer `0`, expected option"},
    });
}

TEST(RoomStatusChangedDecode, MessageForms) {
    // A bin message holding valid UTF-8 is read as text, and status index 2 is Closed.
    auto with_bin = RoomStatusChanged::decode(hex("82 \"status\" 02 \"message\" c4 02 68 69"));
    ASSERT_TRUE(with_bin.ok());
    EXPECT_EQ(with_bin->status, RoomStatus::Closed);
    EXPECT_EQ(with_bin->message, "hi");
    // Keys may come in any order, and a nil message counts as absent.
    auto nil = RoomStatusChanged::decode(hex("82 \"message\" c0 \"status\" \"Joining\""));
    ASSERT_TRUE(nil.ok());
    EXPECT_FALSE(nil->message);
    // In the array form, the status and then the message come by position.
    auto array = RoomStatusChanged::decode(hex("92 \"Closed\" \"bye\""));
    ASSERT_TRUE(array.ok());
    EXPECT_EQ(array->message, "bye");
    vask::common::BytesMut out;
    // The value is written back in map form, with the message key present because the message is
    // set.
    array->encode(out);
    EXPECT_EQ(to_hex(out), to_hex(hex("82 \"status\" \"Closed\" \"message\" \"bye\"")));
}

TEST(Writing, SmallestForms) {
    using vask::common::BytesMut;
    // Skips the 11 bytes of the fixmap marker and the "user_data" key, then returns up to three
    // bytes starting at the bin marker. The min keeps the slice inside the 13-byte output when n
    // is 0.
    auto bin = [](std::size_t n) {
        BytesMut out;
        UpdatePeer{BytesMut(n, 0)}.encode(out);
        return to_hex(std::span(out).subspan(11, std::min<std::size_t>(3, out.size() - 11)));
    };
    EXPECT_EQ(bin(0), "c4 00");
    // For 255 the third byte is already data, so only the marker and the length are compared.
    EXPECT_EQ(bin(255).substr(0, 5), "c4 ff");
    // From 256 bytes on, the writer uses bin16 with a two-byte length. From 65536 on it uses
    // bin32, of which only the first two length bytes are shown.
    EXPECT_EQ(bin(256), "c5 01 00");
    EXPECT_EQ(bin(65536), "c6 00 01");
    // Offset 23 skips the map marker, "status", "Joined" and "message" (1 + 7 + 7 + 8 bytes),
    // landing on the message's string marker.
    auto str = [](std::size_t n) {
        BytesMut out;
        RoomStatusChanged{RoomStatus::Joined, std::string(n, 'x')}.encode(out);
        return to_hex(std::span(out).subspan(23, 2));
    };
    // 31 bytes fit a fixstr (0xa0 + 31 = 0xbf). 32 bytes need str8 with a one-byte length, and 256
    // bytes need str16.
    EXPECT_EQ(str(31).substr(0, 2), "bf");
    EXPECT_EQ(str(32), "d9 20");
    EXPECT_EQ(str(256).substr(0, 2), "da");
}

TEST(ReplyDecode, RequestReconnectTokenAndJoinRoomResponse) {
    // The token reply accepts a str, or a bin holding valid UTF-8.
    EXPECT_EQ(*RequestReconnectToken::decode_reply(hex("\"tok\"")), "tok");
    EXPECT_EQ(*RequestReconnectToken::decode_reply(hex("c4 03 74 6f 6b")), "tok");
    expect_refusals([](auto b) { return RequestReconnectToken::decode_reply(b); },
                    {{"c4 01 ff", "invalid value: byte array, expected a string"},
                     {"c0", "invalid type: unit value, expected a string"},
                     {"80", "invalid type: map, expected a string"}});

    // The native variant, with peer id and stream id, is tried before the web variant with a
    // token. A two-element array whose second item is a string fits only the web variant.
    auto native = JoinRoomResponse::decode(hex("92 05 09"));
    ASSERT_TRUE(native.ok());
    EXPECT_EQ(native->value.index(), 0u);
    EXPECT_EQ(std::get<0>(native->value).peer_id, 5u);
    EXPECT_EQ(std::get<0>(native->value).stream_id, 9u);
    auto web = JoinRoomResponse::decode(hex("92 05 \"t\""));
    ASSERT_TRUE(web.ok());
    EXPECT_EQ(std::get<1>(web->value).token, "t");
    auto both = JoinRoomResponse::decode(hex("83 \"peer_id\" 01 \"token\" \"t\" \"stream_id\" 02"));
    ASSERT_TRUE(both.ok());
    EXPECT_EQ(both->value.index(), 0u);  // Native is tried first
    auto map_web = JoinRoomResponse::decode(hex("82 \"token\" \"t\" \"peer_id\" 01"));
    ASSERT_TRUE(map_web.ok());
    EXPECT_EQ(map_web->value.index(), 1u);
    // A body that fits neither variant gets one shared text. Running out of data, or meeting a
    // reserved marker, is reported as such rather than as a mismatch.
    expect_refusals([](auto b) { return JoinRoomResponse::decode(b); },
                    {{"81 \"peer_id\" 01", "data did not match any variant of untagged enum JoinRoomResponse"},
                     {"93 05 09 01", "data did not match any variant of untagged enum JoinRoomResponse"},
                     {"92 05", "IO error while reading marker: failed to fill whole buffer"},
                     {"c1", "wrong msgpack marker Reserved"}});
}

TEST(Describe, FloatsShowTheirShortestDecimalForm) {
    // The float 0.1f is widened to double, so its exact value shows. 1e20 and 1e-7 are written in
    // full without an exponent, and whole numbers keep ".0".
    EXPECT_EQ(found::floating(1.0), "floating point `1.0`");
    EXPECT_EQ(found::floating(-2.5), "floating point `-2.5`");
    EXPECT_EQ(found::floating(0.1f), "floating point `0.10000000149011612`");
    EXPECT_EQ(found::floating(1e20), "floating point `100000000000000000000.0`");
    EXPECT_EQ(found::floating(1e-7), "floating point `0.0000001`");
    EXPECT_EQ(found::floating(std::numeric_limits<double>::infinity()), "floating point `inf`");
    EXPECT_EQ(found::floating(std::nan("")), "floating point `NaN`");
    EXPECT_EQ(found::string("a\tb\x01"), "string \"a\\tb\\u{1}\"");
}

// The marker error names every marker as found: a unit variant's map value must be nil, and only its marker is
// looked at.
TEST(MarkerNames, EveryMarkerFound) {
    // The unit variant's map value must be nil, and only its marker is read. So markers that
    // announce further bytes, such as cd or d9, still give the marker text and not an end-of-data
    // refusal.
    const std::pair<const char*, const char*> markers[] = {
        {"00", "FixPos(0)"}, {"7f", "FixPos(127)"}, {"ff", "FixNeg(-1)"}, {"e0", "FixNeg(-32)"},
        {"a3", "FixStr(3)"}, {"93", "FixArray(3)"}, {"82", "FixMap(2)"}, {"c2", "False"}, {"c3", "True"},
        {"cc", "U8"}, {"cd", "U16"}, {"ce", "U32"}, {"cf", "U64"}, {"d0", "I8"}, {"d1", "I16"}, {"d2", "I32"},
        {"d3", "I64"}, {"ca", "F32"}, {"cb", "F64"}, {"d9", "Str8"}, {"da", "Str16"}, {"db", "Str32"},
        {"c4", "Bin8"}, {"c5", "Bin16"}, {"c6", "Bin32"}, {"dc", "Array16"}, {"dd", "Array32"}, {"de", "Map16"},
        {"df", "Map32"}, {"d4", "FixExt1"}, {"d5", "FixExt2"}, {"d6", "FixExt4"}, {"d7", "FixExt8"},
        {"d8", "FixExt16"}, {"c7", "Ext8"}, {"c8", "Ext16"}, {"c9", "Ext32"}, {"c1", "Reserved"},
    };
    for (const auto& [marker, name] : markers) {
        auto r = RoomStatusChanged::decode(hex(std::string("81 \"status\" 81 \"Joined\" ") + marker));
        ASSERT_FALSE(r.ok()) << marker;
        EXPECT_EQ(r.error().text, std::string("wrong msgpack marker ") + name) << marker;
    }
}

// A single declared name is shown alone, and two are joined by "or". Three are listed after "one
// of" with commas, as in the status refusals.
TEST(Describe, UnknownVariantListsTheDeclaredNames) {
    const std::string_view one[] = {"A"};
    const std::string_view two[] = {"A", "B"};
    EXPECT_EQ(unknown_variant("x", one).text, "unknown variant `x`, expected `A`");
    EXPECT_EQ(unknown_variant("x", two).text, "unknown variant `x`, expected `A` or `B`");
}
