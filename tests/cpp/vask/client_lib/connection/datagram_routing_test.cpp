// Routing of incoming voice datagrams: the header rules the routing applies (session id, kind, media ids in every
// integer encoding) and the deliveries and WARN lines of one datagram.
#include <gtest/gtest.h>

#include "tests/cpp/vask/client_lib/harness.h"
#include "tests/cpp/vask/client_lib/room_harness.h"
#include "vask/client_lib/connection/datagrams.h"
#include "vask/client_lib/connection/shared.h"

namespace {

using namespace kavo_test;
using vask::client_lib::ConnectionShared;
using vask::client_lib::DownstreamEvent;
using vask::client_lib::MediaSource;
using vask::client_lib::downstream::parse_datagram_header;
using vask::client_lib::downstream::route_datagram;
using vask::common::Bytes;
using vask::common::BytesMut;
using Level = vask::common::log::Level;

// Collects the parsed media ids into a plain vector so a whole result, including the nullopt of a
// rejected header, compares with EXPECT_EQ.
std::optional<std::vector<std::uint16_t>> ids_of(const BytesMut& datagram) {
    auto ids = parse_datagram_header(datagram);
    if (!ids) return std::nullopt;
    return std::vector<std::uint16_t>(ids->span().begin(), ids->span().end());
}

TEST(DatagramRoutingTest, HeaderRules) {
    using Ids = std::vector<std::uint16_t>;
    struct Case {
        const char* what;
        BytesMut bytes;
        std::optional<Ids> ids;
    };
    // Each case is a session id followed by a MessagePack array holding a kind, an id list and
    // possibly more elements. The rules the cases pin down: the session id's first-byte top bits
    // give its length (0x40 two bytes, 0xc0 eight) and its value must be 0. The kind must be a
    // non-negative integer up to 255, in any width. There must be zero to four ids, each a
    // non-negative integer below 65536, and the array must have at least two elements.
    const std::vector<Case> cases = {
        {"one-byte session id", {0x00, 0x92, 0x01, 0x91, 0x05}, Ids{5}},
        {"two-byte session id 0", {0x40, 0x00, 0x92, 0x01, 0x91, 0x05}, Ids{5}},
        {"eight-byte session id 0", {0xc0, 0, 0, 0, 0, 0, 0, 0, 0x92, 0x01, 0x91, 0x05}, Ids{5}},
        {"session id 1", {0x01, 0x92, 0x01, 0x91, 0x05}, std::nullopt},
        {"cut session id", {0x40}, std::nullopt},
        {"empty", {}, std::nullopt},
        {"kind 7 and a payload after the ids", {0x00, 0x93, 0x07, 0x92, 0x01, 0x02, 0xc4, 0x01, 0xff}, Ids{1, 2}},
        {"kind 300", {0x00, 0x92, 0xcd, 0x01, 0x2c, 0x91, 0x05}, std::nullopt},
        {"kind as uint64 255", {0x00, 0x92, 0xcf, 0, 0, 0, 0, 0, 0, 0, 0xff, 0x90}, Ids{}},
        {"kind not an integer", {0x00, 0x92, 0xa1, 'x', 0x91, 0x05}, std::nullopt},
        {"kind negative", {0x00, 0x92, 0xff, 0x91, 0x05}, std::nullopt},
        {"one element", {0x00, 0x91, 0x01}, std::nullopt},
        {"array16 header", {0x00, 0xdc, 0x00, 0x02, 0x01, 0xdc, 0x00, 0x01, 0x05}, Ids{5}},
        {"four ids", {0x00, 0x92, 0x01, 0x94, 1, 2, 3, 4}, Ids{1, 2, 3, 4}},
        {"five ids", {0x00, 0x92, 0x01, 0x95, 1, 2, 3, 4, 5}, std::nullopt},
        {"empty id list", {0x00, 0x92, 0x01, 0x90}, Ids{}},
        {"id as uint32 5", {0x00, 0x92, 0x01, 0x91, 0xce, 0, 0, 0, 5}, Ids{5}},
        {"id as uint32 70000", {0x00, 0x92, 0x01, 0x91, 0xce, 0, 1, 0x11, 0x70}, std::nullopt},
        {"id as int16 300", {0x00, 0x92, 0x01, 0x91, 0xd1, 0x01, 0x2c}, Ids{300}},
        {"id as int8 -1", {0x00, 0x92, 0x01, 0x91, 0xd0, 0xff}, std::nullopt},
        {"id as float", {0x00, 0x92, 0x01, 0x91, 0xca, 0, 0, 0, 0}, std::nullopt},
        {"ids cut short", {0x00, 0x92, 0x01, 0x92, 0x05}, std::nullopt},
        {"ids not an array", {0x00, 0x92, 0x01, 0x05}, std::nullopt},
    };
    // The case label is streamed into the failure message, so a failing row names itself.
    for (const auto& c : cases) EXPECT_EQ(ids_of(c.bytes), c.ids) << c.what;
}

TEST(DatagramRoutingTest, DeliveriesAndWarnings) {
    LogGuard logs;
    ConnectionShared shared({"https://x/", "x", std::nullopt}, {}, {});
    std::vector<DownstreamEvent> events;
    vask::client_lib::DownstreamSink sink([&](DownstreamEvent e) { events.push_back(std::move(e)); });
    // The room with id 7 is the one checked against the delivery's room below.
    auto room = make_room(7);
    // Registers media id 9 for that room through a downgraded handle, with peer id 42.
    shared.media_sources.insert(9, MediaSource{room.downgrade(), 42});

    // Ids 3 and 9, only 9 registered: one WARN for 3, one delivery for 9 carrying the whole datagram.
    const Bytes datagram(BytesMut{0x00, 0x93, 0x01, 0x92, 0x03, 0x09, 0xc4, 0x01, 0xab});
    // The count returned is the number of deliveries. Layout of this datagram: byte 0 is the
    // session id, byte 1 is a three-element array (0x93), then kind 1, the id list [3, 9] starting
    // at byte 3, and from byte 6 a one-byte bin payload.
    EXPECT_EQ(route_datagram(sink, shared, datagram), 1u);
    EXPECT_EQ(logs.capture->count(Level::Warn, "no media source for media_id 3"), 1u);
    ASSERT_EQ(events.size(), 1u);
    const auto& d = std::get<DownstreamEvent::Datagram>(events[0].value);
    EXPECT_EQ(d.media_id, 9);
    EXPECT_EQ(d.peer_id, 42u);
    EXPECT_EQ(d.room.id(), 7u);
    // Equal data pointers prove the delivery shares the caller's buffer.
    EXPECT_EQ(d.data.data(), datagram.data());  // shared, not copied
    EXPECT_EQ(d.data.size(), datagram.size());
    // The header travels split, pointing into the shared buffer: the array from behind the session id.
    ASSERT_TRUE(d.header);
    EXPECT_EQ(d.header->array.data(), datagram.data() + 1);
    EXPECT_EQ(d.header->media_ids.size(), 2u);
    // rest begins at byte 6, the element after the id list, so the payload stays reachable without
    // reparsing.
    EXPECT_EQ(d.header->rest.data(), datagram.data() + 6);

    // The same id twice: two deliveries.
    events.clear();
    // Ids are not deduplicated: a repeated id yields one delivery per occurrence.
    EXPECT_EQ(route_datagram(sink, shared, Bytes(BytesMut{0x00, 0x92, 0x01, 0x92, 0x09, 0x09})), 2u);
    // An empty list: nothing delivered, nothing logged.
    const auto warnings = logs.capture->count(Level::Warn, "");
    EXPECT_EQ(route_datagram(sink, shared, Bytes(BytesMut{0x00, 0x92, 0x01, 0x90})), 0u);
    EXPECT_EQ(logs.capture->count(Level::Warn, ""), warnings);
    // A bad header: dropped with its WARN.
    EXPECT_EQ(route_datagram(sink, shared, Bytes(BytesMut{0x01, 0x92, 0x01, 0x91, 0x09})), 0u);
    EXPECT_EQ(logs.capture->count(Level::Warn, "received datagram with invalid header fragment"), 1u);

    // A registration replaced by another room; a room released finds no source.
    auto other = make_room(8);
    // Inserting under an existing key replaces the earlier registration, so id 9 now routes to
    // room 8 with peer 43.
    shared.media_sources.insert(9, MediaSource{other.downgrade(), 43});
    events.clear();
    route_datagram(sink, shared, Bytes(BytesMut{0x00, 0x92, 0x01, 0x91, 0x09}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<DownstreamEvent::Datagram>(events[0].value).room.id(), 8u);
    events.clear();
    // Reassigning `other` releases room 8, so the registration's downgraded handle no longer
    // resolves and the lookup comes back empty, as if nothing were registered.
    other = make_room(99);
    EXPECT_FALSE(shared.media_source(9).has_value());
    EXPECT_EQ(route_datagram(sink, shared, Bytes(BytesMut{0x00, 0x92, 0x01, 0x91, 0x09})), 0u);
    // Exactly one, because every earlier missing-source warning was for media id 3.
    EXPECT_EQ(logs.capture->count(Level::Warn, "no media source for media_id 9"), 1u);
}

}  // namespace
