// Joining rooms through the pool against the voice test server and the test gateway: straight to the server,
// through the gateway (the token asks for it, three direct attempts failed, or a join ended without a reason),
// the gateway's refusal, the retry rule of the first and of later connect loops, and the order in which the
// application sees a room's status and RPCs.
#include <gtest/gtest.h>

#include "tests/cpp/vask/client_lib/pool/pool_harness.h"
#include "vask/client_lib/connection/handle.h"
#include "vask/common/net/http/http.h"

namespace {

using namespace kavo_test;
using namespace vask::client_lib;
namespace protocol = vask::common::protocol;

TEST(PoolJoin, DirectJoinAndTheOrderOfWhatTheApplicationSees) {
    VoiceServer voice;
    EventLog log;
    auto pool = ConnectionPool::create(log.sink());
    RoomHandle room = pool.join_room(std::nullopt, make_token(direct_claims(voice.adr())), state_of("room", "me"));
    EXPECT_GT(room.id(), pool.id());
    EXPECT_EQ(room.room_id(), "room");

    auto join = voice.wait_json("JOIN");
    ASSERT_TRUE(join);
    EXPECT_EQ((*join)["room_id"], "room");
    EXPECT_EQ((*join)["user_data"], "6d65");  // "me"
    EXPECT_EQ((*join)["claims"]["cid"], "c");
    ASSERT_TRUE(log.wait([&] { return log.count(room.id(), SeenEvent::Kind::Rpc) >= 1; }));

    // Datagrams and statistics go through the room's connection once it is joined.
    EXPECT_TRUE(room.stats().has_value());
    room.send_rpc(rpc_frame(protocol::SendMessage{std::nullopt, {'h', 'i'}}, 1));
    auto sent = voice.wait_json("RPC-IN SendMessage");
    ASSERT_TRUE(sent);
    // The server's nil result to the request comes back as an RPC of the room.
    ASSERT_TRUE(log.wait([&] { return log.count(room.id(), SeenEvent::Kind::Rpc) >= 2; }));

    room.close();
    ASSERT_TRUE(log.wait_status(room.id(), RoomStatus::Closed));
    // A command after the end is dropped without a word.
    room.send_rpc(rpc_frame(protocol::SendMessage{std::nullopt, {'x'}}));

    const auto events = log.of(room.id());
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ(events[0].status, RoomStatus::Joining);
    EXPECT_FALSE(events[0].message);
    EXPECT_EQ(events[1].status, RoomStatus::Joined);
    EXPECT_EQ(events[2].method, "RoomUpdated");
    EXPECT_EQ(events.back().status, RoomStatus::Closed);
    EXPECT_EQ(events.back().message, "room closed by user request");
    for (std::size_t i = 2; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].kind, SeenEvent::Kind::Rpc);
    EXPECT_FALSE(room.stats().has_value());
    pool.shutdown();
}

TEST(PoolJoin, ThroughTheGatewayWhenTheTokenDoesNotQualify) {
    VoiceServer voice;
    Gateway gateway(voice);
    EventLog log;
    auto pool = ConnectionPool::create(log.sink());
    auto token = make_token({{"uid", "user"}, {"cid", "c"}, {"rid", "room"}, {"aud", {"gateway"}}});
    RoomHandle room = pool.join_room(gateway.http(), token, state_of("room"));

    auto request = gateway.wait_json("REQUEST");
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["method"], "POST");
    EXPECT_EQ((*request)["headers"]["content-type"], "application/json");
    EXPECT_EQ((*request)["headers"]["user-agent"], "vask-client-lib/1.0.0");
    EXPECT_EQ((*request)["body"], R"({"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}})");
    EXPECT_EQ((*request)["claims"]["uid"], "user");

    ASSERT_TRUE(log.wait_status(room.id(), RoomStatus::Joined));
    auto join = voice.wait_json("JOIN");
    ASSERT_TRUE(join);
    // The server token from the gateway is what the join presents.
    EXPECT_EQ((*join)["claims"]["aud"], nlohmann::json::array({"sfu"}));
    pool.shutdown();
    EXPECT_EQ(log.statuses(room.id()).back().second, "room closed by user request");
}

TEST(PoolJoin, ThroughTheGatewayOverHttpsTrustingATestCa) {
    namespace http = vask::common::http;
    VoiceServer voice;
    Gateway gateway(voice);
    http::HttpClientOptions options;
    options.ca_file = gateway.ca_file;
    ASSERT_TRUE(http::build_client(options, "vask-client-lib/1.0.0").ok());
    EventLog log;
    auto pool = ConnectionPool::create(log.sink());
    RoomHandle room = pool.join_room(gateway.https(), make_token({{"aud", {"gateway"}}, {"cid", "c"}}), state_of("room"));
    ASSERT_TRUE(log.wait_status(room.id(), RoomStatus::Joined));
    auto request = gateway.wait_json("REQUEST");
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["scheme"], "https");
    pool.shutdown();
    // Later tests get a client that trusts only the system's store again.
    ASSERT_TRUE(http::build_client({}, "vask-client-lib/1.0.0").ok());
}

TEST(PoolJoin, HttpsGatewayWithAnUntrustedCertificateIsNotReached) {
    namespace http = vask::common::http;
    VoiceServer voice;
    Gateway gateway(voice);
    ASSERT_TRUE(http::build_client({}, "vask-client-lib/1.0.0").ok());
    EventLog log;
    auto pool = ConnectionPool::create(log.sink());
    RoomHandle room = pool.join_room(gateway.https(), make_token({{"aud", {"gateway"}}, {"cid", "c"}}), state_of("room"));
    // A failure to reach the gateway is no rejection: three attempts, then the room closes with the reason.
    ASSERT_TRUE(log.wait_status(room.id(), RoomStatus::Closed));
    const auto statuses = log.statuses(room.id());
    ASSERT_EQ(statuses.size(), 4u);
    EXPECT_NE(statuses.back().second->find("certificate"), std::string::npos) << *statuses.back().second;
    pool.shutdown();
}

TEST(PoolJoin, GatewayRefusalClosesTheRoomWithItsMessage) {
    VoiceServer voice;
    Gateway gateway(voice, {"--reply", "error", "--message", "no entry for you"});
    EventLog log;
    auto pool = ConnectionPool::create(log.sink());
    RoomHandle room = pool.join_room(gateway.http(), make_token({{"aud", {"gateway"}}, {"cid", "c"}}), state_of("room"));
    ASSERT_TRUE(log.wait_status(room.id(), RoomStatus::Closed));
    const auto statuses = log.statuses(room.id());
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].first, RoomStatus::Joining);
    EXPECT_EQ(statuses[1].second, "no entry for you");
    // A refusal is a rejection: no second request.
    EXPECT_TRUE(gateway.wait_json("REQUEST"));
    EXPECT_EQ(gateway.count_lines("REQUEST", 300ms), 0u);
    pool.shutdown();
}

TEST(PoolJoin, ThroughTheGatewayAfterThreeDirectFailures) {
    VoiceServer first;
    VoiceServer second;
    Gateway gateway(second);
    EventLog log;
    PoolOptions options;
    options.connection.connect_timeout = 300ms;
    auto pool = ConnectionPool::create(log.sink(), options);
    auto claims = direct_claims(first.adr());
    claims["aud"] = {"sfu", "gateway"};
    RoomHandle room = pool.join_room(gateway.http(), make_token(claims), state_of("room"));
    ASSERT_TRUE(log.wait_status(room.id(), RoomStatus::Joined));
    EXPECT_TRUE(first.wait_json("JOINED"));

    // The first server goes away (it may still take a join or two while it shuts down): three direct attempts
    // fail, then the gateway names the second server.
    first.stop();
    EXPECT_TRUE(gateway.wait_json("REQUEST", 30s));
    EXPECT_TRUE(second.wait_json("JOINED"));
    ASSERT_TRUE(log.wait([&] { return log.statuses(room.id()).back().first == RoomStatus::Joined; }));
    const auto statuses = log.statuses(room.id());
    ASSERT_GE(statuses.size(), 6u);
    for (std::size_t i = statuses.size() - 4; i < statuses.size() - 1; ++i) {
        EXPECT_EQ(statuses[i].first, RoomStatus::Joining) << log.describe(room.id());
        EXPECT_TRUE(statuses[i].second) << log.describe(room.id());
    }
    pool.shutdown();
}

TEST(PoolJoin, ThroughTheGatewayAfterAJoinThatEndsWithoutAReason) {
    VoiceServer voice;
    Gateway gateway(voice);
    ASSERT_TRUE(voice.command("join-next no-stream"));
    EventLog log;
    PoolOptions options;
    options.connection.room_stream_timeout = 300ms;
    auto pool = ConnectionPool::create(log.sink(), options);
    auto claims = direct_claims(voice.adr());
    claims["aud"] = {"sfu", "gateway"};
    RoomHandle room = pool.join_room(gateway.http(), make_token(claims), state_of("room"));
    ASSERT_TRUE(log.wait_status(room.id(), RoomStatus::Joined));
    EXPECT_TRUE(gateway.wait_json("REQUEST"));
    // One call: the direct join without its stream, the gateway, the direct join with the server token.
    const auto statuses = log.statuses(room.id());
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[1].first, RoomStatus::Joined);
    pool.shutdown();
}

TEST(PoolJoin, FirstLoopTriesThreeTimesAndNeverAfterARejection) {
    {
        VoiceServer voice({"--session-status", "500"});
        EventLog log;
        auto pool = ConnectionPool::create(log.sink());
        RoomHandle room = pool.join_room(std::nullopt, make_token(direct_claims(voice.adr())), state_of("room"));
        ASSERT_TRUE(log.wait_status(room.id(), RoomStatus::Closed));
        const auto statuses = log.statuses(room.id());
        ASSERT_EQ(statuses.size(), 4u);
        EXPECT_FALSE(statuses[0].second);
        EXPECT_TRUE(statuses[1].second && statuses[2].second);
        EXPECT_EQ(statuses[1].second, statuses[3].second);
        EXPECT_EQ(statuses[3].first, RoomStatus::Closed);
        pool.shutdown();
    }
    {
        VoiceServer voice({"--join", "refuse", "--join-text", "not today"});
        EventLog log;
        auto pool = ConnectionPool::create(log.sink());
        RoomHandle room = pool.join_room(std::nullopt, make_token(direct_claims(voice.adr())), state_of("room"));
        ASSERT_TRUE(log.wait_status(room.id(), RoomStatus::Closed));
        const auto statuses = log.statuses(room.id());
        ASSERT_EQ(statuses.size(), 2u);
        EXPECT_EQ(statuses[1].second, "not today");
        EXPECT_EQ(voice.count_lines("JOIN-REFUSED", 300ms), 1u);
        pool.shutdown();
    }
}

TEST(PoolJoin, LaterLoopsRetryUntilTheThirdRejection) {
    VoiceServer voice;
    EventLog log;
    auto pool = ConnectionPool::create(log.sink());
    RoomHandle room = pool.join_room(std::nullopt, make_token(direct_claims(voice.adr())), state_of("room"));
    ASSERT_TRUE(log.wait_status(room.id(), RoomStatus::Joined));
    auto joined = voice.wait_json("JOINED");
    ASSERT_TRUE(joined);
    ASSERT_TRUE(voice.command("join refuse later"));
    ASSERT_TRUE(voice.command("end-stream " + std::to_string((*joined)["peer"].get<int>())));
    ASSERT_TRUE(log.wait_status(room.id(), RoomStatus::Closed));
    const auto statuses = log.statuses(room.id());
    ASSERT_EQ(statuses.size(), 6u);
    EXPECT_EQ(statuses[2].second, "room stream was closed (no more data)");
    EXPECT_EQ(statuses[3].second, "later");
    EXPECT_EQ(statuses[4].second, "later");
    EXPECT_EQ(statuses[5].first, RoomStatus::Closed);
    EXPECT_EQ(statuses[5].second, "later");
    pool.shutdown();
}

// Drops every "UpdatePeer" it is shown.
struct DroppingFilter : RoomFilter {
    FilterVerdict incoming(const RpcView&) override { return FilterVerdict::unchanged(); }
    FilterVerdict outgoing(const RpcView& view) override {
        return view.method == "UpdatePeer" ? FilterVerdict::rejected() : FilterVerdict::unchanged();
    }
};

TEST(PoolJoin, FailuresOfTheFilterAndOfTheApplicationsFrames) {
    VoiceServer voice;
    EventLog log;
    auto pool = ConnectionPool::create(log.sink());
    // A filter that will not let the user data of the join out closes the room before it connects.
    RoomHandle filtered = pool.join_room(std::nullopt, make_token(direct_claims(voice.adr())), state_of("room"),
                                         [](std::uint64_t) { return std::make_shared<DroppingFilter>(); });
    ASSERT_TRUE(log.wait_status(filtered.id(), RoomStatus::Closed));
    EXPECT_EQ(log.statuses(filtered.id()).back().second, "failed to apply filter; user dropped join_room");

    // A frame of the application that is no RPC frame ends the joined period; the room joins again.
    RoomHandle room = pool.join_room(std::nullopt, make_token(direct_claims(voice.adr())), state_of("room"));
    ASSERT_TRUE(log.wait_status(room.id(), RoomStatus::Joined));
    room.send_rpc(vask::common::Bytes::copy_from("\x91\x01"));
    ASSERT_TRUE(log.wait_status(room.id(), RoomStatus::Joined, 2)) << log.describe(room.id());
    const auto statuses = log.statuses(room.id());
    EXPECT_EQ(statuses[2].first, RoomStatus::Joining);
    EXPECT_EQ(statuses[2].second->rfind("room stream was closed (", 0), 0u) << *statuses[2].second;
    pool.shutdown();
}

TEST(PoolJoin, RoomsOfOneCustomerOnOneServerShareAConnection) {
    VoiceServer voice;
    EventLog log;
    auto pool = ConnectionPool::create(log.sink());
    RoomHandle a = pool.join_room(std::nullopt, make_token(direct_claims(voice.adr(), "a")), state_of("a"));
    RoomHandle b = pool.join_room(std::nullopt, make_token(direct_claims(voice.adr(), "b")), state_of("b"));
    auto other_claims = direct_claims(voice.adr(), "c");
    other_claims["cid"] = "other";
    RoomHandle c = pool.join_room(std::nullopt, make_token(other_claims), state_of("c"));
    for (const auto& r : {a, b, c}) ASSERT_TRUE(log.wait_status(r.id(), RoomStatus::Joined));
    EXPECT_EQ(pool.list_connections().size(), 2u);
    EXPECT_EQ(pool.list_rooms().size(), 3u);
    EXPECT_EQ(pool.list_credentials().size(), 3u);
    pool.shutdown();
    EXPECT_TRUE(pool.list_rooms().empty());
}

}  // namespace
