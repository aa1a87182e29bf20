// RoomUpdate and PeerUpdate, read inside "RoomUpdated" and "PeerUpdated" bodies and written back.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/cpp/support/test_bytes.h"
#include "vask/common/protocol/bodies.h"

using namespace vask::common::protocol;
using vask::common::BytesMut;
using kavo_test::expect_refusals;
using kavo_test::hex;
using kavo_test::to_hex;

namespace {

// A "RoomUpdated" body holding one update given in hex.
std::string one(const std::string& update) { return "81 \"updates\" 91 " + update; }

// These callables take a byte span, the form passed to expect_refusals. Each one decodes a whole
// body.
auto room_updated = [](std::span<const std::uint8_t> b) { return RoomUpdated::decode(b); };
auto peer_updated = [](std::span<const std::uint8_t> b) { return PeerUpdated::decode(b); };

// These are the canonical minimal Room and Peer maps, spliced into updates as nested values.
const char* kRoom = "84 \"id\" \"r\" \"customer\" \"c\" \"user_data\" c4 00 \"peers\" 90";
const char* kPeer = "85 \"id\" 07 \"user_id\" \"u\" \"user_data\" c4 00 \"medias\" 90 \"tags\" 90";

// Wraps one update in a body, decodes it and returns the single entry. On a refusal or an entry
// count other than one, it records a failure and returns a default-constructed RoomUpdate.
RoomUpdate single_update(const std::string& update_hex) {
    auto r = RoomUpdated::decode(hex(one(update_hex)));
    EXPECT_TRUE(r.ok()) << update_hex << ": " << (r.ok() ? "" : r.error().text);
    if (!r.ok() || r->updates.size() != 1) return {};
    return r->updates[0];
}

}  // namespace

// An update is written as a map with the kind tag first, then the variant's fields in order. That
// gives PeerLeft two entries and Joined four.
TEST(RoomUpdateCodec, WrittenForms) {
    auto bytes = [](RoomUpdate u) {
        BytesMut out;
        u.encode(out);
        return to_hex(out);
    };
    // A peer_id of 300 does not fit a fixint and takes uint16 cd 01 2c.
    EXPECT_EQ(bytes({RoomUpdate::PeerLeft{300}}),
              "82 a4 6b 69 6e 64 a8 50 65 65 72 4c 65 66 74 a7 70 65 65 72 5f 69 64 cd 01 2c");
    // The reason is written as its bare variant name string, not as the map forms also accepted
    // when reading.
    EXPECT_EQ(bytes({RoomUpdate::Left{LeaveReason::PeerKicked}}),
              "82 a4 6b 69 6e 64 a4 4c 65 66 74 a6 72 65 61 73 6f 6e aa 50 65 65 72 4b 69 63 6b 65 64");
    // Joined writes its room, media_ids and own_peer_id after the kind tag.
    EXPECT_EQ(bytes({RoomUpdate::Joined{Room{"r", "c", {}, {}}, {1, 2}, 7}}),
              "84 a4 6b 69 6e 64 a6 4a 6f 69 6e 65 64 a4 72 6f 6f 6d 84 a2 69 64 a1 72 a8 63 75 73 74 6f 6d 65 72 a1 "
              "63 a9 75 73 65 72 5f 64 61 74 61 c4 00 a5 70 65 65 72 73 90 a9 6d 65 64 69 61 5f 69 64 73 92 01 02 ab "
              "6f 77 6e 5f 70 65 65 72 5f 69 64 07");
    // The user data goes out as bin.
    EXPECT_EQ(bytes({RoomUpdate::UserDataChanged{{0xAB}}}), to_hex(hex("82 \"kind\" \"UserDataChanged\" \"user_data\" c4 01 ab")));
    EXPECT_EQ(bytes({RoomUpdate::PeerJoined{Peer{7, "u", {}, {}, {}}}}),
              to_hex(hex(std::string("82 \"kind\" \"PeerJoined\" \"peer\" ") + kPeer)));
}

// The tag may be the name, the index 4 in any unsigned width, or the name as bin, and the kind key
// itself may be bin. The list form is [tag, peer_id], and inside the map a fixint 0 or a uint64 0
// key names peer_id. Unknown keys, including index 1, are skipped, so a later peer_id is no
// duplicate.
TEST(RoomUpdateCodec, AcceptedFormsReadAsPeerLeft) {
    const char* forms[] = {
        "82 \"peer_id\" 09 \"kind\" \"PeerLeft\"",
        "82 \"kind\" \"PeerLeft\" \"peer_id\" 09",
        "82 \"kind\" 04 \"peer_id\" 09",
        "82 \"kind\" cd 00 04 \"peer_id\" 09",
        "82 \"kind\" c4 08 50 65 65 72 4c 65 66 74 \"peer_id\" 09",
        "82 c4 04 6b 69 6e 64 \"PeerLeft\" \"peer_id\" 09",
        "92 \"PeerLeft\" 09",
        "92 04 09",
        "82 \"kind\" \"PeerLeft\" 00 09",
        "82 \"kind\" \"PeerLeft\" cf 00 00 00 00 00 00 00 00 09",
        "83 \"kind\" \"PeerLeft\" \"peer_id\" 09 \"extra\" c3",
        "83 \"kind\" \"PeerLeft\" 01 09 \"peer_id\" 09",
        "83 \"kind\" \"PeerLeft\" \"extra\" 92 01 02 \"peer_id\" d0 09",
    };
    // Each form must read as PeerLeft with peer_id 9 and re-encode to the one canonical map.
    for (const char* f : forms) {
        RoomUpdate u = single_update(f);
        // Index 4 is PeerLeft, the fifth of Joined, Left, UserDataChanged, PeerJoined and PeerLeft
        // as the refusal message lists them.
        ASSERT_EQ(u.value.index(), 4u) << f;
        EXPECT_EQ(std::get<RoomUpdate::PeerLeft>(u.value).peer_id, 9u) << f;
        BytesMut out;
        u.encode(out);
        EXPECT_EQ(to_hex(out), to_hex(hex("82 \"kind\" \"PeerLeft\" \"peer_id\" 09"))) << f;
    }
}

TEST(RoomUpdateCodec, OtherVariantsAndReasons) {
    // The tag may come last, under a bin key, given as index 0 for Joined. The fields before it
    // must still be read correctly.
    RoomUpdate joined = single_update(std::string("84 \"own_peer_id\" 07 \"media_ids\" 90 \"room\" ") + kRoom +
                                      " c4 04 6b 69 6e 64 00");
    ASSERT_EQ(joined.value.index(), 0u);
    EXPECT_TRUE(std::get<0>(joined.value).media_ids.empty());
    EXPECT_EQ(std::get<0>(joined.value).room.id, "r");

    // LeaveReason is accepted as a bare name, as a one-key map from name to nil or to an empty
    // map, as the index 2 in fixint or uint64 form, or as the name in bin. PeerKicked is index 2
    // of RoomClosing, ServerClosing and PeerKicked.
    for (const char* reason : {"\"PeerKicked\"", "81 \"PeerKicked\" c0", "81 \"PeerKicked\" 80", "81 02 c0",
                               "81 cf 00 00 00 00 00 00 00 02 c0", "81 c4 0a 50 65 65 72 4b 69 63 6b 65 64 c0"}) {
        RoomUpdate u = single_update(std::string("82 \"kind\" \"Left\" \"reason\" ") + reason);
        ASSERT_EQ(u.value.index(), 1u) << reason;
        EXPECT_EQ(std::get<1>(u.value).reason, LeaveReason::PeerKicked) << reason;
    }
    // A string user_data turns into bin holding the same bytes.
    RoomUpdate data = single_update("82 \"kind\" \"UserDataChanged\" \"user_data\" \"ab\"");
    BytesMut out;
    data.encode(out);
    EXPECT_EQ(to_hex(out), to_hex(hex("82 \"kind\" \"UserDataChanged\" \"user_data\" c4 02 61 62")));

    auto empty = RoomUpdated::decode(hex("81 \"updates\" 90"));
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->updates.empty());
    // An empty bin is read as an empty sequence of updates. A non-empty bin is read as a sequence
    // of byte integers, which the refusals show failing as integer 65.
    auto empty_bin = RoomUpdated::decode(hex("81 \"updates\" c4 00"));
    ASSERT_TRUE(empty_bin.ok());
    EXPECT_TRUE(empty_bin->updates.empty());
    // In list form the body is an array holding the updates array, and each update is a [tag,
    // peer_id] pair.
    auto array_body = RoomUpdated::decode(hex("91 92 92 \"PeerLeft\" 01 92 \"PeerLeft\" 02"));
    ASSERT_TRUE(array_body.ok());
    EXPECT_EQ(array_body->updates.size(), 2u);
}

// Variant names are case-sensitive, and indexes stop at 4. In list form the length counted
// excludes the tag, so a bare tag reports length 0. A bad second update refuses the whole body,
// and a uint16 0 key is refused even though a uint64 0 is accepted above.
TEST(RoomUpdateCodec, Refusals) {
    // This is the text listing the five RoomUpdate variants, shared by the unknown-variant
    // messages below.
    const std::string five = "one of `Joined`, `Left`, `UserDataChanged`, `PeerJoined`, `PeerLeft`";
    expect_refusals(room_updated, {
        {"81 \"updates\" 91 82 \"kind\" \"peerLeft\" \"peer_id\" 09", ("unknown variant `peerLeft`, expected " + five).c_str()},
        {"81 \"updates\" 91 81 \"kind\" 05", "invalid value: integer `5`, expected variant index 0 <= i < 5"},
        {"81 \"updates\" 91 81 \"kind\" ff", "invalid type: integer `-1`, expected variant identifier"},
        {"81 \"updates\" 91 81 \"kind\" c0", "invalid type: unit value, expected variant identifier"},
        {"81 \"updates\" 91 81 \"kind\" \"PeerLeft\"", "missing field `peer_id`"},
        {"81 \"updates\" 91 81 \"kind\" \"Joined\"", "missing field `room`"},
        {"81 \"updates\" 91 81 \"peer_id\" 09", "missing field `kind`"},
        {"81 \"updates\" 91 83 \"kind\" \"PeerLeft\" \"peer_id\" 09 \"kind\" \"PeerLeft\"", "duplicate field `kind`"},
        {"81 \"updates\" 91 83 \"kind\" \"PeerLeft\" \"peer_id\" 09 \"peer_id\" 09", "duplicate field `peer_id`"},
        {"81 \"updates\" 91 82 \"kind\" \"PeerLeft\" cd 00 00 09", "invalid type: integer `0`, expected field identifier"},
        {"81 \"updates\" 91 91 \"PeerLeft\"", "invalid length 0, expected struct variant RoomUpdate::PeerLeft with 1 element"},
        {"81 \"updates\" 91 93 \"PeerLeft\" 09 0a", "invalid length 2, expected 1 element in sequence"},
        {"81 \"updates\" 91 90", "missing field `kind`"},
        {"81 \"updates\" 91 05", "invalid type: integer `5`, expected internally tagged enum RoomUpdate"},
        {"81 \"updates\" 91 \"x\"", "invalid type: string \"x\", expected internally tagged enum RoomUpdate"},
        {"81 \"updates\" c4 01 41", "invalid type: integer `65`, expected internally tagged enum RoomUpdate"},
        {"81 \"updates\" c0", "invalid type: unit value, expected a sequence"},
        {"81 \"updates\" 80", "invalid type: map, expected a sequence"},
        {"81 \"updates\" 92 82 \"kind\" \"PeerLeft\" \"peer_id\" 09 81 \"kind\" \"Gone\"",
         ("unknown variant `Gone`, expected " + five).c_str()},
        {"81 \"updates\" 91 82 \"kind\" \"Left\" \"reason\" 02", "invalid type: integer `2`, expected string or map"},
        {"81 \"updates\" 91 82 \"kind\" \"Left\" \"reason\" c4 01 41", "invalid type: byte array, expected string or map"},
        {"81 \"updates\" 91 82 \"kind\" \"Left\" \"reason\" 81 \"PeerKicked\" 01", "invalid type: integer `1`, expected unit"},
        {"81 \"updates\" 91 82 \"kind\" \"Left\" \"reason\" 81 03 c0", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {"81 \"updates\" 91 82 \"kind\" \"Left\" \"reason\" 80", "invalid value: map, expected map with a single key"},
        {"81 \"updates\" 91 82 \"kind\" \"Left\" \"reason\" 81 cd 00 01 c0", "invalid type: integer `1`, expected variant identifier"},
        {"81 \"updates\" 91 82 \"kind\" \"Left\" \"reason\" \"Kicked\"",
         "unknown variant `Kicked`, expected one of `RoomClosing`, `ServerClosing`, `PeerKicked`"},
        {"81 \"updates\" 91 84 \"kind\" \"Joined\" \"room\" 84 \"id\" \"r\" \"customer\" \"c\" \"user_data\" c4 00 "
         "\"peers\" 90 \"media_ids\" 91 ce 00 01 11 70 \"own_peer_id\" 01",
         "invalid value: integer `70000`, expected u16"},
        {"81 \"updates\" 91 84 \"kind\" \"Joined\" \"room\" 84 \"id\" \"r\" \"customer\" \"c\" \"user_data\" c4 00 "
         "\"peers\" 90 \"media_ids\" c4 00 \"own_peer_id\" 01",
         "invalid type: byte array, expected a sequence"},
        {"81 \"updates\" 91 83 \"kind\" \"Joined\" \"room\" 84 \"id\" \"r\" \"customer\" \"c\" \"user_data\" c4 00 "
         "\"peers\" 90 \"media_ids\" 90",
         "missing field `own_peer_id`"},
        {"81 \"updates\" 91 95 \"Joined\" 94 \"r\" \"c\" c4 00 90 90 09 0a",
         "invalid length 4, expected 3 elements in sequence"},
        {"81 \"updates\" 91 92 \"Joined\" 94 \"r\" \"c\" c4 00 90",
         "invalid length 1, expected struct variant RoomUpdate::Joined with 3 elements"},
    });
}

// peer_id is written first, then kind, then the update's own fields, all in one map. MediaStarted
// adds media and properties, so its map has four entries. That outer properties belongs to the
// update, apart from the nested media's own properties.
TEST(PeerUpdatedCodec, WrittenForms) {
    auto bytes = [](PeerUpdated b) {
        BytesMut out;
        b.encode(out);
        return to_hex(out);
    };
    EXPECT_EQ(bytes({5, {PeerUpdate::UserDataChanged{{1, 2}}}}),
              "83 a7 70 65 65 72 5f 69 64 05 a4 6b 69 6e 64 af 55 73 65 72 44 61 74 61 43 68 61 6e 67 65 64 a9 75 73 "
              "65 72 5f 64 61 74 61 c4 02 01 02");
    EXPECT_EQ(bytes({9, {PeerUpdate::UserDataChanged{{0xAB}}}}),
              to_hex(hex("83 \"peer_id\" 09 \"kind\" \"UserDataChanged\" \"user_data\" c4 01 ab")));
    EXPECT_EQ(bytes({3, {PeerUpdate::MediaStopped{12}}}),
              to_hex(hex("83 \"peer_id\" 03 \"kind\" \"MediaStopped\" \"media_id\" 0c")));
    EXPECT_EQ(bytes({3, {PeerUpdate::TagsChanged{{"a"}}}}),
              to_hex(hex("83 \"peer_id\" 03 \"kind\" \"TagsChanged\" \"tags\" 91 \"a\"")));
    EXPECT_EQ(bytes({3, {PeerUpdate::MediaStarted{Media{1, {}, false}, DynamicValue(true)}}}),
              to_hex(hex("84 \"peer_id\" 03 \"kind\" \"MediaStarted\" \"media\" 83 \"id\" 01 \"properties\" c0 "
                         "\"paused\" c2 \"properties\" c3")));
}

// Keys read in any order come back as peer_id, kind, then media_id.
TEST(PeerUpdatedCodec, Reading) {
    auto stopped = PeerUpdated::decode(hex("83 \"kind\" \"MediaStopped\" \"media_id\" 0c \"peer_id\" 03"));
    ASSERT_TRUE(stopped.ok());
    EXPECT_EQ(stopped->peer_id, 3u);
    EXPECT_EQ(std::get<PeerUpdate::MediaStopped>(stopped->update.value).media_id, 12u);
    BytesMut out;
    stopped->encode(out);
    EXPECT_EQ(to_hex(out), to_hex(hex("83 \"peer_id\" 03 \"kind\" \"MediaStopped\" \"media_id\" 0c")));

    // kind is given as the index 1, for MediaStarted, and the media in its 3-element list form
    // with paused true. The NaN float32 properties is read as null, and the unknown key x is
    // skipped.
    auto started = PeerUpdated::decode(hex("85 \"peer_id\" 03 \"kind\" 01 \"properties\" ca 7f c0 00 00 "
                                           "\"media\" 93 05 c0 c3 \"x\" 01"));
    ASSERT_TRUE(started.ok()) << started.error().text;
    const auto& m = std::get<PeerUpdate::MediaStarted>(started->update.value);
    EXPECT_EQ(m.media.id, 5u);
    EXPECT_TRUE(m.media.paused);
    EXPECT_TRUE(m.properties.is_null());  // NaN

    // A bin element in tags is read as the string b.
    auto tags = PeerUpdated::decode(hex("83 \"peer_id\" 03 \"kind\" \"TagsChanged\" \"tags\" 92 \"a\" c4 01 62"));
    ASSERT_TRUE(tags.ok());
    EXPECT_EQ(std::get<PeerUpdate::TagsChanged>(tags->update.value).tags, (std::vector<std::string>{"a", "b"}));

    // PeerUpdated has no list form, and a fixint 0 key does not name peer_id. kind accepts fixint
    // indexes 0 to 3 but refuses a uint16. A string peer_id is refused in the msgpack reader's own
    // wording rather than the usual type message.
    expect_refusals(peer_updated, {
        {"92 03 \"kind\"", "invalid type: sequence, expected struct PeerUpdated"},
        {"c0", "invalid type: unit value, expected struct PeerUpdated"},
        {"82 00 03 \"kind\" \"MediaStopped\"", "missing field `peer_id`"},
        {"82 \"peer_id\" 03 \"media_id\" 0c", "missing field `kind`"},
        {"83 \"peer_id\" 03 \"peer_id\" 03 \"kind\" 02", "duplicate field `peer_id`"},
        {"84 \"peer_id\" 03 \"kind\" 02 \"kind\" 02 \"media_id\" 0c", "duplicate field `kind`"},
        {"83 \"peer_id\" 03 \"kind\" cd 00 01 \"media_id\" 0c", "invalid type: integer `1`, expected variant identifier"},
        {"83 \"peer_id\" 03 \"kind\" 04 \"media_id\" 0c", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        {"83 \"peer_id\" 03 \"kind\" \"Paused\" \"media_id\" 0c",
         "unknown variant `Paused`, expected one of `UserDataChanged`, `MediaStarted`, `MediaStopped`, `TagsChanged`"},
        {"83 \"peer_id\" 03 \"kind\" \"MediaStopped\" \"media_ids\" 0c", "missing field `media_id`"},
        {"83 \"peer_id\" ff \"kind\" \"MediaStopped\" \"media_id\" 0c", "invalid value: integer `-1`, expected u64"},
        {"83 \"peer_id\" a1 61 \"kind\" \"MediaStopped\" \"media_id\" 0c", "wrong msgpack marker FixStr(1)"},
        {"84 \"peer_id\" 03 \"kind\" \"MediaStarted\" \"media\" 93 05 c0 c3 \"properties\" 91 c4 00",
         "invalid type: byte array, expected any valid JSON value"},
        {"83 \"peer_id\" 03 \"kind\" \"TagsChanged\" \"tags\" 91 c4 01 ff", "invalid value: byte array, expected a string"},
    });
}

// A large room snapshot (its buffered update is walked through the index of container ends): every peer reads
// back, the canonical bytes are a fixed point, and a bad value in the last peer still refuses the whole body.
TEST(RoomUpdateCodec, LargeJoinedSnapshot) {
    // Forty peers are built. Peer i has id i*1000, a user_data of i bytes (so peer 0's is empty),
    // one media paused on even i with a two-key properties object, and one tag.
    Room room{"room", "customer", BytesMut(16, 0xee), {}};
    for (std::uint64_t i = 0; i < 40; ++i) {
        DynamicValue::Object props;
        props["codec"] = DynamicValue("opus");
        props["layers"] = DynamicValue(DynamicValue::Array{DynamicValue(1), DynamicValue(-2), DynamicValue()});
        room.peers.push_back(Peer{i * 1000, "user-" + std::to_string(i), BytesMut(i, static_cast<std::uint8_t>(i)),
                                  {Media{static_cast<std::uint16_t>(i), DynamicValue(std::move(props)), i % 2 == 0}},
                                  {"t" + std::to_string(i)}});
    }
    // The body holds the large Joined followed by a small PeerLeft, so reading must resume
    // correctly after the snapshot.
    RoomUpdated body;
    body.updates.push_back(RoomUpdate{RoomUpdate::Joined{room, {1, 2}, 7}});
    body.updates.push_back(RoomUpdate{RoomUpdate::PeerLeft{3}});
    BytesMut bytes;
    body.encode(bytes);
    // This guards that the built snapshot really is large, above 2000 bytes.
    ASSERT_GT(bytes.size(), 2000u);
    auto decoded = RoomUpdated::decode(bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text;
    EXPECT_EQ(*decoded, body);
    // This usual form is read in one pass; the full reader (buffering and the index) gives the same body.
    auto general = RoomUpdated::decode_general(bytes);
    ASSERT_TRUE(general.ok()) << general.error().text;
    EXPECT_EQ(*general, body);
    BytesMut again;
    decoded->encode(again);
    // Encoding the decoded body gives the same bytes, so the canonical form is a fixed point.
    EXPECT_EQ(to_hex(again), to_hex(bytes));

    // The last peer's user id ("user-39", a7 and 7 letters) replaced by the integer 5.
    const BytesMut needle = hex("a7 75 73 65 72 2d 33 39");
    // The length byte a7 in the needle matches only the 7-character id user-39, so the search hits
    // the last peer alone.
    auto at = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
    ASSERT_NE(at, bytes.end());
    const auto offset = static_cast<std::size_t>(at - bytes.begin());
    BytesMut bad = bytes;
    const auto from = bad.begin() + static_cast<std::ptrdiff_t>(offset);
    *from = 0x05;
    bad.erase(from + 1, from + static_cast<std::ptrdiff_t>(needle.size()));
    auto refused = RoomUpdated::decode(bad);
    ASSERT_FALSE(refused.ok());
    // The refusal reports the first bad value met, deep inside the last peer.
    EXPECT_EQ(refused.error().text, "invalid type: integer `5`, expected a string");
    // Cut short anywhere inside the snapshot: refused, never read past the end.
    for (std::size_t n : {bytes.size() - 1, bytes.size() / 2, std::size_t{600}}) {
        // Each prefix cuts the body short, at size-1, at half, and at 600 bytes, which falls
        // inside the snapshot. decode must refuse every one.
        EXPECT_FALSE(RoomUpdated::decode(std::span(bytes.data(), n)).ok()) << n;
    }
}
