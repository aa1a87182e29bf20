// Room, Peer, Media, Position and the dynamic value: written forms, buffered reading and re-encoding.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/cpp/support/test_bytes.h"
#include "vask/common/protocol/bodies.h"
#include "vask/common/protocol/buffered_value.h"
#include "vask/common/protocol/records.h"

using namespace vask::common::protocol;
using vask::common::BytesMut;
using vask::common::fail;
using kavo_test::expect_refusals;
using kavo_test::hex;
using kavo_test::to_hex;

namespace {

// Decodes a record of type T from the buffered value of the hex input.
template <class T>
DecodeResult<T> from_hex_bytes(std::span<const std::uint8_t> in) {
    // Decoding goes in two stages. The bytes first become a buffered value, and only that value is
    // handed to T::decode. A failure of the first stage is passed on through fail with its text
    // unchanged, so refusal tests see buffering errors as they are.
    auto v = BufferedValue::decode(in);
    if (!v) return fail(std::move(v).error());
    return T::decode(*v);
}

// Wraps from_hex_bytes in a callable that takes a byte span. This is the form passed to
// expect_refusals below.
template <class T>
auto decoder() {
    return [](std::span<const std::uint8_t> in) { return from_hex_bytes<T>(in); };
}

// Decode, encode again, compare with the canonical bytes.
template <class T>
void expect_canonical(const char* input, const char* canonical) {
    auto bytes = hex(input);
    // Every accepted spelling, such as the list form, index keys, wider integers, or strings where
    // bytes belong, must decode and then re-encode to the single canonical form.
    auto r = from_hex_bytes<T>(bytes);
    // The refusal text is only evaluated when the assertion fails, and ASSERT returns from this
    // helper, so r is never dereferenced after a refusal.
    ASSERT_TRUE(r.ok()) << input << ": " << r.error().text;
    BytesMut out;
    r->encode(out);
    // The canonical text is parsed and printed again rather than compared as written. It can
    // therefore use the same shorthand as the input.
    EXPECT_EQ(to_hex(out), to_hex(hex(canonical))) << input;
}

DecodeResult<DynamicValue> dynamic(const char* in) {
    auto bytes = hex(in);  // a buffered value refers into its input
    // from_buffered is called while bytes is still in scope, because v refers into it.
    auto v = BufferedValue::decode(bytes);
    if (!v) return fail(std::move(v).error());
    return DynamicValue::from_buffered(*v);
}

// Turns both outcomes into one string, so a single EXPECT_EQ can compare either encoded bytes or a
// refusal's text. Refusals carry the prefix "refused: ".
std::string dynamic_hex(const char* in) {
    auto d = dynamic(in);
    if (!d) return "refused: " + d.error().text;
    BytesMut out;
    d->encode(out);
    return to_hex(out);
}

}  // namespace

// Each record is written as a map keyed by field names in declaration order, with integers in
// their smallest msgpack form. A default DynamicValue is written as nil c0, and empty user data as
// an empty bin c4 00.
TEST(RecordWriting, ExactBytes) {
    BytesMut out;
    Media{1, DynamicValue(), false}.encode(out);
    EXPECT_EQ(to_hex(out), "83 a2 69 64 01 aa 70 72 6f 70 65 72 74 69 65 73 c0 a6 70 61 75 73 65 64 c2");
    out.clear();
    // Object keys come out sorted, so b given before a is written a then b. The value -1.5 has no
    // integer form and goes out as a float64 (cb), while 300 needs uint16 cd 01 2c.
    Media{300, DynamicValue(DynamicValue::Object{{"b", 1}, {"a", -1.5}}), true}.encode(out);
    EXPECT_EQ(to_hex(out), "83 a2 69 64 cd 01 2c aa 70 72 6f 70 65 72 74 69 65 73 82 a1 61 cb bf f8 00 00 00 00 00 "
                           "00 a1 62 01 a6 70 61 75 73 65 64 c3");
    out.clear();
    // Peer has five fields, hence the map header 85. Its empty media and tag vectors are written
    // as empty arrays 90.
    Peer{7, "u", {}, {}, {}}.encode(out);
    EXPECT_EQ(to_hex(out), "85 a2 69 64 07 a7 75 73 65 72 5f 69 64 a1 75 a9 75 73 65 72 5f 64 61 74 61 c4 00 a6 6d "
                           "65 64 69 61 73 90 a4 74 61 67 73 90");
    out.clear();
    // Room has four fields, hence 84, and its empty peer list is written as 90.
    Room{"r", "c", {}, {}}.encode(out);
    EXPECT_EQ(to_hex(out), "84 a2 69 64 a1 72 a8 63 75 73 74 6f 6d 65 72 a1 63 a9 75 73 65 72 5f 64 61 74 61 c4 00 "
                           "a5 70 65 65 72 73 90");
}

TEST(RecordReading, CanonicalAfterReEncoding) {
    const char* peer = "85 \"id\" 07 \"user_id\" \"u\" \"user_data\" c4 00 \"medias\" 90 \"tags\" 90";
    // In the list form a 4-element list is accepted and leaves tags at its default. Even an empty
    // string given for user_data is taken and written back as empty bin c4 00.
    expect_canonical<Peer>("94 07 \"u\" \"\" 90", peer);                       // 4-element list: tags default
    expect_canonical<Peer>("95 07 \"u\" c4 00 90 90", peer);                   // 5 elements
    // Keys may come in any order here. The id given as uint16 cd 00 07 shrinks to 07, user_id
    // given as bin is read as a string, and an empty array for user_data becomes empty bin.
    expect_canonical<Peer>("85 \"tags\" 90 \"user_data\" 90 \"medias\" 90 \"id\" cd 00 07 \"user_id\" c4 01 75", peer);
    // Positive fixint keys are taken as field indexes, with 4 naming tags as field_index confirms
    // below. The unknown index 9 is skipped together with its string value.
    expect_canonical<Peer>("86 04 90 00 07 01 \"u\" 02 c4 00 03 90 09 \"skipped\"", peer);  // index keys; 9 dropped
    // A string user_data turns into bin holding the same bytes. A bin element inside tags is read
    // as a string and written back as one.
    expect_canonical<Peer>("85 \"id\" 07 \"user_id\" \"u\" \"user_data\" \"ab\" \"medias\" 90 \"tags\" 92 \"x\" c4 01 79",
                           "85 \"id\" 07 \"user_id\" \"u\" \"user_data\" c4 02 61 62 \"medias\" 90 \"tags\" 92 \"x\" \"y\"");
    // An array of small integers for user_data is read byte by byte into the bin.
    expect_canonical<Peer>("85 \"id\" 07 \"user_id\" \"u\" \"user_data\" 92 01 02 \"medias\" 90 \"tags\" 90",
                           "85 \"id\" 07 \"user_id\" \"u\" \"user_data\" c4 02 01 02 \"medias\" 90 \"tags\" 90");
    // Room with keys in any order, index keys and unknown keys mixed.
    expect_canonical<Room>("85 01 \"x\" \"id\" \"r\" \"extra\" 81 01 02 02 c4 00 \"peers\" 90",
                           "84 \"id\" \"r\" \"customer\" \"x\" \"user_data\" c4 00 \"peers\" 90");
    // Media: integers in smallest form, properties as written below.
    expect_canonical<Media>("93 cd 00 05 c0 c2", "83 \"id\" 05 \"properties\" c0 \"paused\" c2");
    // The media list form is not used here. Properties are kept as given, except that integers
    // shrink, so int8 d0 05 is written 05.
    expect_canonical<Media>("83 \"paused\" c3 \"properties\" 81 \"b\" 91 d0 05 \"id\" 01",
                            "83 \"id\" 01 \"properties\" 81 \"b\" 91 05 \"paused\" c3");
}

TEST(RecordReading, Refusals) {
    // Only positive fixint keys act as indexes. The same 4 in uint16 or uint32 form is refused as
    // a field identifier, and so is -1. A list must have 4 or 5 elements, and a bin string holding
    // bytes that are not valid UTF-8 is refused as a string.
    expect_refusals(decoder<Peer>(), {
        {"93 07 \"u\" c4 00", "invalid length 3, expected struct Peer with 5 elements"},
        {"96 07 \"u\" c4 00 90 90 c0", "invalid length 6, expected 5 elements in sequence"},
        {"82 \"user_id\" \"u\" \"tags\" 90", "missing field `id`"},
        {"82 \"id\" 07 \"id\" 07", "duplicate field `id`"},
        {"81 cd 00 04 90", "invalid type: integer `4`, expected field identifier"},
        {"81 ce 00 00 00 04 90", "invalid type: integer `4`, expected field identifier"},
        {"81 ff 90", "invalid type: integer `-1`, expected field identifier"},
        {"85 \"id\" 07 \"user_id\" \"u\" \"user_data\" c4 00 \"medias\" 90 \"tags\" c0",
         "invalid type: unit value, expected a sequence"},
        {"85 \"id\" 07 \"user_id\" \"u\" \"user_data\" c4 00 \"medias\" c4 00 \"tags\" 90",
         "invalid type: byte array, expected a sequence"},
        {"85 \"id\" 07 \"user_id\" c4 01 ff \"user_data\" c4 00 \"medias\" 90 \"tags\" 90",
         "invalid value: byte array, expected a string"},
        {"85 \"id\" 07 \"user_id\" a1 ff \"user_data\" c4 00 \"medias\" 90 \"tags\" 90",
         "invalid value: byte array, expected a string"},
        {"85 \"id\" 07 \"user_id\" 05 \"user_data\" c4 00 \"medias\" 90 \"tags\" 90",
         "invalid type: integer `5`, expected a string"},
        {"85 \"id\" ff \"user_id\" \"u\" \"user_data\" c4 00 \"medias\" 90 \"tags\" 90",
         "invalid value: integer `-1`, expected u64"},
        {"85 \"id\" c3 \"user_id\" \"u\" \"user_data\" c4 00 \"medias\" 90 \"tags\" 90",
         "invalid type: boolean `true`, expected u64"},
        {"85 \"id\" 07 \"user_id\" \"u\" \"user_data\" 91 cd 01 00 \"medias\" 90 \"tags\" 90",
         "invalid value: integer `256`, expected u8"},
        {"85 \"id\" 07 \"user_id\" \"u\" \"user_data\" 91 c0 \"medias\" 90 \"tags\" 90",
         "invalid type: unit value, expected u8"},
        {"85 \"id\" 07 \"user_id\" \"u\" \"user_data\" 05 \"medias\" 90 \"tags\" 90",
         "invalid type: integer `5`, expected byte array"},
        {"85 \"id\" 07 \"user_id\" \"u\" \"user_data\" c4 00 \"medias\" 90 \"tags\" 91 05",
         "invalid type: integer `5`, expected a string"},
        {"c0", "invalid type: unit value, expected struct Peer"},
        {"05", "invalid type: integer `5`, expected struct Peer"},
        {"c4 00", "invalid type: byte array, expected struct Peer"},
    });
    // A field missing from a nested Peer is reported as the whole Room's refusal.
    expect_refusals(decoder<Room>(), {
        {"93 \"r\" \"c\" c4 00", "invalid length 3, expected struct Room with 4 elements"},
        {"95 \"r\" \"c\" c4 00 90 90", "invalid length 5, expected 4 elements in sequence"},
        {"84 \"id\" \"r\" \"customer\" \"c\" \"user_data\" c4 00 \"peers\" 91 82 \"id\" 01 \"user_data\" c4 00",
         "missing field `user_id`"},
    });
    // properties must be present even though nil is an accepted value for it. A bin value is
    // refused there as not being a valid JSON value, and ids above 65535 do not fit u16.
    expect_refusals(decoder<Media>(), {
        {"82 \"id\" 01 \"paused\" c2", "missing field `properties`"},
        {"94 01 c0 c2 c2", "invalid length 4, expected 3 elements in sequence"},
        {"92 01 c0", "invalid length 2, expected struct Media with 3 elements"},
        {"83 \"id\" ce 00 01 11 70 \"properties\" c0 \"paused\" c2", "invalid value: integer `70000`, expected u16"},
        {"83 \"id\" 01 \"properties\" c0 \"paused\" 00", "invalid type: integer `0`, expected a boolean"},
        {"83 \"id\" 01 \"properties\" c4 00 \"paused\" c2", "invalid type: byte array, expected any valid JSON value"},
    });
    // A nil properties is read as a null dynamic value rather than refused.
    auto m = from_hex_bytes<Media>(hex("83 \"id\" 01 \"properties\" c0 \"paused\" c2"));
    ASSERT_TRUE(m.ok());
    EXPECT_TRUE(m->properties.is_null());
}

// Re-encoding a dynamic value sorts object keys, and a repeated key keeps its later value. Floats
// widen to float64, with NaN and infinities written as nil, and integers take their smallest form.
TEST(DynamicValueCodec, ReadingAndWriting) {
    EXPECT_EQ(dynamic_hex("82 \"b\" 01 \"a\" cb bf f8 00 00 00 00 00 00"),
              to_hex(hex("82 \"a\" cb bf f8 00 00 00 00 00 00 \"b\" 01")));
    // The two entries for a collapse into one, holding the later value 02.
    EXPECT_EQ(dynamic_hex("82 \"a\" 01 \"a\" 02"), "81 a1 61 02");
    // Of three entries with b twice, two remain, and b takes its later value fd.
    EXPECT_EQ(dynamic_hex("83 \"b\" 01 \"a\" cb 40 04 00 00 00 00 00 00 \"b\" fd"),
              to_hex(hex("82 \"a\" cb 40 04 00 00 00 00 00 00 \"b\" fd")));
    EXPECT_EQ(dynamic_hex("80"), "80");
    // A float32 1.5 is widened and written back as a float64.
    EXPECT_EQ(dynamic_hex("ca 3f c0 00 00"), "cb 3f f8 00 00 00 00 00 00");
    EXPECT_EQ(dynamic_hex("ca 7f c0 00 00"), "c0");                       // NaN
    EXPECT_EQ(dynamic_hex("cb 7f f0 00 00 00 00 00 00"), "c0");           // +infinity
    EXPECT_EQ(dynamic_hex("d0 05"), "05");
    // An int16 holding -1 shrinks to the negative fixint ff.
    EXPECT_EQ(dynamic_hex("d1 ff ff"), "ff");
    // The smallest int64 and the largest uint64 have no narrower form, so they stay d3 and cf.
    EXPECT_EQ(dynamic_hex("d3 80 00 00 00 00 00 00 00"), "d3 80 00 00 00 00 00 00 00");
    EXPECT_EQ(dynamic_hex("cf ff ff ff ff ff ff ff ff"), "cf ff ff ff ff ff ff ff ff");
    EXPECT_EQ(dynamic_hex("cb 40 00 00 00 00 00 00 00"), "cb 40 00 00 00 00 00 00 00");  // whole floats stay floats
    EXPECT_EQ(dynamic_hex("93 c0 c3 \"x\""), "93 c0 c3 a1 78");
    // Only the first key decides whether the map is accepted. Here a bin key after a string key is
    // read as the string b and written back as one.
    EXPECT_EQ(dynamic_hex("82 \"a\" 01 c4 01 62 02"), to_hex(hex("82 \"a\" 01 \"b\" 02")));  // later bin key
    // Keys in byte order: a prefix first, bytes compared unsigned.
    EXPECT_EQ(dynamic_hex("83 a2 c3 a9 01 \"ab\" 01 \"a\" 02"), to_hex(hex("83 \"a\" 02 \"ab\" 01 a2 c3 a9 01")));
    // d1 ff 00 is an int16 holding -256, and a negative integer reads back as int64.
    auto d = dynamic("81 \"k\" d1 ff 00");
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d->as<DynamicValue::Object>()->at("k").as<std::int64_t>(), -256);
    auto u = dynamic("d0 05");
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(*u->as<std::uint64_t>(), 5u);  // an integer 0 or more is unsigned whatever its form

    // Bin is refused anywhere in a dynamic value, even nested. A string whose bytes are not valid
    // UTF-8 and an ext value (d4) are refused too.
    EXPECT_EQ(dynamic_hex("c4 00"), "refused: invalid type: byte array, expected any valid JSON value");
    EXPECT_EQ(dynamic_hex("91 81 \"x\" 92 01 c4 00"), "refused: invalid type: byte array, expected any valid JSON value");
    EXPECT_EQ(dynamic_hex("a1 ff"), "refused: invalid type: byte array, expected any valid JSON value");
    EXPECT_EQ(dynamic_hex("d4 01 00"), "refused: invalid type: newtype struct, expected any valid JSON value");
    // A map whose first key is an integer or a bin is refused as lacking a string key. A later key
    // that is an integer, or a bin that is not valid UTF-8, is refused with the plain string
    // message.
    EXPECT_EQ(dynamic_hex("81 01 c3"), "refused: invalid type: integer `1`, expected a string key");
    EXPECT_EQ(dynamic_hex("81 c4 01 61 c3"), "refused: invalid type: byte array, expected a string key");
    EXPECT_EQ(dynamic_hex("82 \"a\" 01 02 c3"), "refused: invalid type: integer `2`, expected a string");
    EXPECT_EQ(dynamic_hex("82 \"a\" 01 c4 01 ff c3"), "refused: invalid value: byte array, expected a string");
}

// Position is read untagged, as an array of two or three numbers. Integers, float32 and float64
// all count as numbers, and z stays empty when only two are given.
TEST(PositionCodec, UntaggedForms) {
    auto pos = [](const char* in) { return Position::decode(hex(in)); };
    auto two = pos("92 01 02");
    ASSERT_TRUE(two.ok());
    EXPECT_EQ(*two, (Position{1.0f, 2.0f, std::nullopt}));
    auto three = pos("93 cb 3f f8 00 00 00 00 00 00 02 d0 fd");
    ASSERT_TRUE(three.ok());
    EXPECT_EQ(*three, (Position{1.5f, 2.0f, -3.0f}));
    // A wrong length, a map, a nil or string element, a bare integer, or a bin all give the single
    // untagged-enum message.
    for (const char* bad : {"91 01", "94 01 02 03 04", "82 01 02 03 04", "92 01 c0", "92 01 \"x\"", "05", "c4 02 01 02"}) {
        auto r = pos(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().text, "data did not match any variant of untagged enum Position");
    }
    // Errors of buffering are reported as they are.
    EXPECT_EQ(pos("92 01").error().text, "IO error while reading marker: failed to fill whole buffer");
    BytesMut out;
    // Each coordinate is written as a float32 (ca), inside a one-entry map under the key position.
    SetPeerPosition{Position{1.5f, 2.5f, 3.5f}}.encode(out);
    EXPECT_EQ(to_hex(out), to_hex(hex("81 \"position\" 93 ca 3f c0 00 00 ca 40 20 00 00 ca 40 60 00 00")));
    // SetPeerPosition is also read in list form, as a one-element array that holds the position.
    auto set = SetPeerPosition::decode(hex("91 92 01 02"));
    ASSERT_TRUE(set.ok());
    EXPECT_EQ(set->position, (Position{1.0f, 2.0f, std::nullopt}));
    // The Position refusal passes out of SetPeerPosition unchanged.
    EXPECT_EQ(SetPeerPosition::decode(hex("81 \"position\" 91 01")).error().text,
              "data did not match any variant of untagged enum Position");
}

// Field lookup is exact and case-sensitive. An unknown name or an empty one gives no index.
TEST(RecordFieldIndex, NamesAndIndices) {
    EXPECT_EQ(Room::field_index("peers"), 3u);
    EXPECT_EQ(Peer::field_index("tags"), 4u);
    EXPECT_EQ(Media::field_index("paused"), 2u);
    EXPECT_FALSE(Media::field_index("Paused"));
    EXPECT_FALSE(Peer::field_index(""));
}
