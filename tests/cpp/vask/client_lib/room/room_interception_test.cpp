// A room's interception: what its filter sees and decides in both directions, how the handlers keep the state
// that a rejoin sends and the media sources that route voice, and the filtered user data of every join.
#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <asio/io_context.hpp>

#include "tests/cpp/vask/client_lib/harness.h"
#include "tests/cpp/vask/client_lib/rooms_util.h"
#include "vask/client_lib/connection/shared.h"
#include "vask/client_lib/room/detached.h"
#include "vask/client_lib/room/interception.h"
#include "vask/common/protocol/bodies.h"
#include "vask/common/protocol/msgpack.h"

namespace {

using namespace vask::client_lib;
namespace protocol = vask::common::protocol;
using vask::common::Bytes;
using vask::common::BytesMut;

// A filter of the test's own: it records the views it is shown and answers as told.
struct TestFilter : RoomFilter {
    struct Seen {
        RpcView::Kind kind;
        std::optional<std::uint32_t> id;
        std::string method;
        BytesMut body;
        std::uint64_t length;
    };
    std::vector<Seen> in_seen, out_seen;
    std::function<FilterVerdict(const RpcView&)> on_in = [](const RpcView&) { return FilterVerdict::unchanged(); };
    std::function<FilterVerdict(const RpcView&)> on_out = [](const RpcView&) { return FilterVerdict::unchanged(); };

    static Seen seen(const RpcView& v) {
        return {v.kind, v.id, std::string(v.method), BytesMut(v.body.begin(), v.body.end()), v.length};
    }
    FilterVerdict incoming(const RpcView& v) override {
        in_seen.push_back(seen(v));
        return on_in(v);
    }
    FilterVerdict outgoing(const RpcView& v) override {
        out_seen.push_back(seen(v));
        return on_out(v);
    }
};

template <class Body>
Bytes frame(const Body& body, std::optional<std::uint32_t> id = std::nullopt) {
    return *protocol::msgpack::encode_rpc(id, body);
}

protocol::Peer peer(std::uint64_t id, std::vector<std::uint16_t> medias) {
    protocol::Peer p;
    p.id = id;
    p.user_id = "user" + std::to_string(id);
    for (auto m : medias) p.medias.push_back(protocol::Media{m, {}, false});
    return p;
}

Bytes joined_update(std::vector<protocol::Peer> peers, std::uint64_t own, std::optional<std::uint32_t> id = std::nullopt) {
    protocol::RoomUpdate::Joined joined;
    joined.room.id = "room";
    joined.room.customer = "c";
    joined.room.peers = std::move(peers);
    joined.media_ids = {90};
    joined.own_peer_id = own;
    return frame(protocol::RoomUpdated{{protocol::RoomUpdate{joined}}}, id);
}

// The pieces an interceptor works on: a room, its cells, and a connection whose worker ends at once (its
// media-source table works all the same).
struct Fixture {
    asio::io_context io;
    RoomHandle room = room::make_detached(77, "room");
    StateCell state{PersistentState{"room", BytesMut{1, 2}, 0, 0}};
    CurrentConnectionCell current{std::nullopt};
    std::shared_ptr<TestFilter> filter = std::make_shared<TestFilter>();
    Connection connection = make_connection();
    std::optional<Interceptor> interceptor;

    Connection make_connection() {
        ConnectionSettings settings;
        settings.connector = [](std::string, std::uint16_t)
            -> asio::awaitable<vask::common::Result<vask::common::quic::Connection, vask::common::quic::ConnectError>> {
            co_return vask::common::fail(vask::common::quic::ConnectError::unreachable());
        };
        return Connection::create(io.get_executor(), [] { return std::shared_ptr<DownstreamSink>(); },
                                  ServerAddress{"https://127.0.0.1:9/", "127.0.0.1", 9}, settings);
    }
    Interceptor& make(bool with_filter = true) {
        interceptor.emplace(with_filter ? filter : nullptr,
                            InterceptContext{&state, connection, room.downgrade(), &current, {}});
        return *interceptor;
    }
    std::optional<std::uint64_t> source(std::uint16_t media) {
        auto found = connection.shared()->media_source(media);
        if (!found) return std::nullopt;
        EXPECT_EQ(found->first, room);
        return found->second;
    }
    ~Fixture() { io.run_for(std::chrono::milliseconds(50)); }
};

TEST(RoomInterception, FilterVerdictsInBothDirections) {
    Fixture f;
    auto& icp = f.make();
    const Bytes message = frame(protocol::MessageReceived{7, BytesMut{'h', 'i'}});
    const Bytes replacement = frame(protocol::MessageReceived{7, BytesMut{'o', 'k'}});

    // Incoming: unchanged, rejected, replaced (and the replacement is what the handlers see).
    auto same = icp.incoming(message);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(**same, message);
    ASSERT_EQ(f.filter->in_seen.size(), 1u);
    EXPECT_EQ(f.filter->in_seen[0].kind, RpcView::Kind::Notification);
    EXPECT_EQ(f.filter->in_seen[0].method, "MessageReceived");
    EXPECT_EQ(f.filter->in_seen[0].length, message.size());

    f.filter->on_in = [](const RpcView&) { return FilterVerdict::rejected(); };
    auto dropped = icp.incoming(message);
    ASSERT_TRUE(dropped.ok());
    EXPECT_FALSE(*dropped);

    f.filter->on_in = [&](const RpcView&) { return FilterVerdict::replaced(replacement); };
    auto replaced = icp.incoming(message);
    ASSERT_TRUE(replaced.ok());
    EXPECT_EQ(**replaced, replacement);

    f.filter->on_in = [](const RpcView&) { return FilterVerdict::replaced(Bytes::copy_from("junk")); };
    EXPECT_FALSE(icp.incoming(message).ok());

    // Outgoing: an unreadable replacement is sent unchecked.
    const Bytes send = frame(protocol::SendMessage{std::nullopt, BytesMut{'x'}}, 4);
    f.filter->on_out = [](const RpcView&) { return FilterVerdict::replaced(Bytes::copy_from("sealed")); };
    auto out = icp.outgoing(send);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(**out, Bytes::copy_from("sealed"));
    ASSERT_EQ(f.filter->out_seen.size(), 1u);
    EXPECT_EQ(f.filter->out_seen[0].kind, RpcView::Kind::Request);
    EXPECT_EQ(f.filter->out_seen[0].id, 4u);

    // Frames that are no RPC frames are errors in both directions, before the filter is asked.
    EXPECT_FALSE(icp.outgoing(Bytes::copy_from("\x91\x05")).ok());
    EXPECT_FALSE(icp.incoming(Bytes()).ok());
    EXPECT_EQ(f.filter->out_seen.size(), 1u);
}

TEST(RoomInterception, ResponsesAreShownToTheFilterAsTheyAre) {
    Fixture f;
    auto& icp = f.make();
    const Bytes ok = kavo_test::msgpack_of({1, 9, nullptr, "bin:result"});
    const Bytes error = kavo_test::msgpack_of({1, 10, "went wrong", nullptr});
    ASSERT_TRUE(icp.incoming(ok).ok());
    ASSERT_TRUE(icp.incoming(error).ok());
    ASSERT_EQ(f.filter->in_seen.size(), 2u);
    EXPECT_EQ(f.filter->in_seen[0].kind, RpcView::Kind::Response);
    EXPECT_EQ(f.filter->in_seen[0].id, 9u);
    EXPECT_EQ(f.filter->in_seen[1].kind, RpcView::Kind::ErrorResponse);
    EXPECT_EQ(std::string(f.filter->in_seen[1].body.begin(), f.filter->in_seen[1].body.end()), "went wrong");
}

TEST(RoomInterception, OutgoingHandlersKeepThePlainStateEvenWhenTheFilterRewrites) {
    Fixture f;
    auto& icp = f.make();
    f.filter->on_out = [](const RpcView&) { return FilterVerdict::replaced(Bytes::copy_from("sealed")); };
    ASSERT_TRUE(icp.outgoing(frame(protocol::SetPeerPosition{{1.5f, 2.5f, 3.5f}})).ok());
    ASSERT_TRUE(icp.outgoing(frame(protocol::UpdatePeer{BytesMut{'U'}}, 3)).ok());
    const PersistentState state = f.state.borrow();
    EXPECT_EQ(state.x, 1.5f);
    EXPECT_EQ(state.y, 2.5f);
    EXPECT_EQ(state.user_data, BytesMut{'U'});

    // Params that are not the handler's body: an ERROR line, the state unchanged, the frame still goes out.
    kavo_test::LogGuard logs;
    f.filter->on_out = [](const RpcView&) { return FilterVerdict::unchanged(); };
    const Bytes bad = kavo_test::msgpack_of({2, "SetPeerPosition", {{"position", {1}}}});
    auto out = icp.outgoing(bad);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(**out, bad);
    EXPECT_EQ(logs.capture->count(vask::common::log::Level::Error, "failed to parse intercepted SetPeerPosition"), 1u);
    EXPECT_EQ(f.state.borrow().x, 1.5f);
}

TEST(RoomInterception, RoomUpdatesSetTheConnectionAndTheMediaSources) {
    Fixture f;
    auto& icp = f.make(false);
    // A "Joined" that comes as a request is delivered but not looked at.
    ASSERT_TRUE(icp.incoming(joined_update({peer(5, {11, 12})}, 3, 8)).ok());
    EXPECT_FALSE(f.current.borrow());
    EXPECT_FALSE(f.source(11));

    ASSERT_TRUE(icp.incoming(joined_update({peer(5, {11, 12}), peer(6, {13, 14})}, 3)).ok());
    ASSERT_TRUE(f.current.borrow());
    EXPECT_EQ(f.current.borrow()->own_peer_id, 3u);
    EXPECT_EQ(f.current.borrow()->connection.id(), f.connection.id());
    EXPECT_EQ(f.source(11), 5u);
    EXPECT_EQ(f.source(12), 5u);
    EXPECT_EQ(f.source(13), 6u);
    EXPECT_EQ(f.source(14), 6u);

    // A peer joining brings its media; a media started adds one; a media stopped keeps its source.
    ASSERT_TRUE(icp.incoming(frame(protocol::RoomUpdated{{protocol::RoomUpdate{protocol::RoomUpdate::PeerJoined{peer(7, {15})}}}})).ok());
    EXPECT_EQ(f.source(15), 7u);
    ASSERT_TRUE(icp.incoming(frame(protocol::PeerUpdated{7, protocol::PeerUpdate{protocol::PeerUpdate::MediaStarted{protocol::Media{16, {}, false}, {}}}})).ok());
    EXPECT_EQ(f.source(16), 7u);
    ASSERT_TRUE(icp.incoming(frame(protocol::PeerUpdated{7, protocol::PeerUpdate{protocol::PeerUpdate::MediaStopped{16}}})).ok());
    EXPECT_EQ(f.source(16), 7u);

    // A peer that leaves takes its media sources along; the others stay.
    ASSERT_TRUE(icp.incoming(frame(protocol::RoomUpdated{{protocol::RoomUpdate{protocol::RoomUpdate::PeerLeft{7}}}})).ok());
    EXPECT_FALSE(f.source(15));
    EXPECT_FALSE(f.source(16));
    EXPECT_EQ(f.source(13), 6u);

    // A media id registered anew for another room is not taken away by an older peer's leaving.
    RoomHandle other = room::make_detached(78, "other");
    f.connection.insert_media_source(11, other.downgrade(), 40);
    ASSERT_TRUE(icp.incoming(frame(protocol::RoomUpdated{{protocol::RoomUpdate{protocol::RoomUpdate::PeerLeft{5}}}})).ok());
    auto kept = f.connection.shared()->media_source(11);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->first, other);
    EXPECT_FALSE(f.source(12));
}

TEST(RoomInterception, AFilterThatDropsEverythingIncomingSilencesTheServer) {
    Fixture f;
    auto& icp = f.make();
    f.filter->on_in = [](const RpcView&) { return FilterVerdict::rejected(); };
    auto out = icp.incoming(joined_update({peer(5, {11})}, 3));
    ASSERT_TRUE(out.ok());
    EXPECT_FALSE(*out);
    // Dropped before the handlers: nothing was learned from it.
    EXPECT_FALSE(f.current.borrow());
    EXPECT_FALSE(f.source(11));
}

TEST(RoomInterception, UserDataOfEveryJoinPassesTheFilter) {
    TestFilter filter;
    const PersistentState state{"room", BytesMut{'p', 'l', 'a', 'i', 'n'}, 1, 2};

    auto unchanged = room::update_peer(state, filter);
    ASSERT_TRUE(unchanged.ok());
    EXPECT_EQ(*unchanged, state);
    ASSERT_EQ(filter.out_seen.size(), 1u);
    EXPECT_EQ(filter.out_seen[0].kind, RpcView::Kind::Notification);
    EXPECT_EQ(filter.out_seen[0].method, "UpdatePeer");
    EXPECT_EQ(filter.out_seen[0].length, 0u);
    // The positional form [bin].
    EXPECT_EQ(filter.out_seen[0].body, (BytesMut{0x91, 0xc4, 5, 'p', 'l', 'a', 'i', 'n'}));

    filter.on_out = [](const RpcView&) { return FilterVerdict::replaced(frame(protocol::UpdatePeer{BytesMut{'S'}})); };
    auto sealed = room::update_peer(state, filter);
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(sealed->user_data, BytesMut{'S'});
    EXPECT_EQ(sealed->room_id, "room");
    EXPECT_EQ(sealed->x, 1);

    filter.on_out = [](const RpcView&) { return FilterVerdict::replaced(frame(protocol::SetPeerPosition{{1, 2}})); };
    auto other = room::update_peer(state, filter);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error(), "filter substantially changed request; not a UpdatePeer request");

    filter.on_out = [](const RpcView&) { return FilterVerdict::rejected(); };
    auto rejected = room::update_peer(state, filter);
    ASSERT_FALSE(rejected.ok());
    EXPECT_EQ(rejected.error(), "user dropped join_room");
}

}  // namespace

namespace {

TEST(RoomInterception, ARoomUpdatedIsDecodedOnceAndItsDecodedBodyTravelsOn) {
    Fixture f;
    auto& icp = f.make();
    // The filter reads the body decoded on the way in and rewrites it in place along with its replacement; the
    // handlers then work on that body (the replacement's bytes are not decoded again, so a rewritten body that
    // differed from them would show).
    const Bytes replacement = joined_update({peer(5, {11})}, 3);
    bool seen_decoded = false;
    f.filter->on_in = [&](const RpcView& v) {
        seen_decoded = v.decoded != nullptr && v.decoded->room_updated.has_value();
        if (!seen_decoded) return FilterVerdict::unchanged();
        auto& joined = std::get<protocol::RoomUpdate::Joined>(v.decoded->room_updated->updates.at(0).value);
        joined.room.peers.at(0).medias.push_back(protocol::Media{21, {}, false});
        return FilterVerdict::replaced(replacement, true);
    };
    std::shared_ptr<const protocol::DecodedFrame> decoded;
    auto out = icp.incoming(joined_update({peer(5, {11})}, 3), &decoded);
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(*out);
    EXPECT_EQ(**out, replacement);
    EXPECT_TRUE(seen_decoded);
    EXPECT_EQ(f.source(21), 5u);
    ASSERT_TRUE(decoded && decoded->first_joined());
    EXPECT_EQ(decoded->first_joined()->own_peer_id, 3u);
    EXPECT_EQ(decoded->first_joined()->room.peers.at(0).medias.size(), 2u);

    // A filter that replaces the frame without rewriting the decoded body: the replacement is decoded.
    f.filter->on_in = [&](const RpcView&) { return FilterVerdict::replaced(joined_update({peer(6, {31})}, 4)); };
    ASSERT_TRUE(icp.incoming(joined_update({peer(5, {11})}, 3), &decoded).ok());
    EXPECT_EQ(f.source(31), 6u);
    ASSERT_TRUE(decoded && decoded->first_joined());
    EXPECT_EQ(decoded->first_joined()->own_peer_id, 4u);

    // Other frames carry none; a request's body is decoded as well (the bindings read it), without the handlers.
    f.filter->on_in = [](const RpcView&) { return FilterVerdict::unchanged(); };
    ASSERT_TRUE(icp.incoming(frame(protocol::MessageReceived{7, BytesMut{'h'}}), &decoded).ok());
    EXPECT_FALSE(decoded);
    ASSERT_TRUE(icp.incoming(joined_update({peer(8, {41})}, 9, 5), &decoded).ok());
    ASSERT_TRUE(decoded && decoded->first_joined());
    EXPECT_FALSE(f.source(41));
}

}  // namespace
