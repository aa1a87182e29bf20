// The pool's end and its tables: shutdown returns whatever state the rooms are in, a room whose last handle is
// gone stops at once, and a long run of joins and leaves leaves nothing behind.
#include <gtest/gtest.h>

#include "tests/cpp/vask/client_lib/pool/pool_harness.h"

namespace {

using namespace kavo_test;
using namespace vask::client_lib;

TEST(PoolShutdown, ReturnsWithRoomsInEveryState) {
    VoiceServer voice;
    VoiceServer silent({"--join", "silent"});
    VoiceServer doomed;
    Gateway hanging(voice, {"--reply", "hang"});
    EventLog log;
    PoolOptions options;
    options.connection.connect_timeout = 200ms;
    auto pool = ConnectionPool::create(log.sink(), options);

    // Joined, and joined then closed by the application (it still holds the room).
    RoomHandle joined = pool.join_room(std::nullopt, make_token(direct_claims(voice.adr(), "a")), state_of("a"));
    RoomHandle closed = pool.join_room(std::nullopt, make_token(direct_claims(voice.adr(), "b")), state_of("b"));
    ASSERT_TRUE(log.wait_status(joined.id(), RoomStatus::Joined));
    ASSERT_TRUE(log.wait_status(closed.id(), RoomStatus::Joined));
    closed.close();
    ASSERT_TRUE(log.wait_status(closed.id(), RoomStatus::Closed));

    // Waiting for a join the server never answers, and for a gateway that never replies.
    RoomHandle unanswered = pool.join_room(std::nullopt, make_token(direct_claims(silent.adr())), state_of("room"));
    ASSERT_TRUE(silent.wait_json("JOIN-HELD"));
    RoomHandle at_gateway = pool.join_room(hanging.http(), make_token({{"aud", {"gateway"}}, {"cid", "c"}}), state_of("room"));
    ASSERT_TRUE(hanging.wait_json("REQUEST"));

    // Retrying with a growing back-off against a server that has gone.
    RoomHandle retrying = pool.join_room(std::nullopt, make_token(direct_claims(doomed.adr())), state_of("room"));
    ASSERT_TRUE(log.wait_status(retrying.id(), RoomStatus::Joined));
    doomed.stop();
    ASSERT_TRUE(log.wait_status(retrying.id(), RoomStatus::Joining, 4, 30s));

    // And a room whose application has let go of it while it connects.
    std::optional<RoomHandle> dropped = pool.join_room(std::nullopt, make_token(direct_claims(silent.adr())), state_of("room"));
    ASSERT_TRUE(silent.wait_json("JOIN-HELD"));
    dropped.reset();

    ASSERT_TRUE(returns_within([&] { pool.shutdown(); })) << "shutdown did not return";
    EXPECT_EQ(log.statuses(joined.id()).back().second, "room closed by user request");
    EXPECT_EQ(log.count_status(closed.id(), RoomStatus::Closed), 1u);
    for (const auto& room : {unanswered, at_gateway, retrying}) {
        const auto statuses = log.statuses(room.id());
        EXPECT_EQ(statuses.back().first, RoomStatus::Closed) << log.describe(room.id());
        EXPECT_EQ(statuses.back().second, "connection pool is closed") << log.describe(room.id());
        EXPECT_EQ(log.count_status(room.id(), RoomStatus::Closed), 1u);
    }
    // The pool is empty and a second shutdown does nothing; joining now starts nothing.
    EXPECT_TRUE(pool.is_shut_down());
    pool.shutdown();
    RoomHandle late = pool.join_room(std::nullopt, make_token(direct_claims(voice.adr())), state_of("room"));
    late.send_rpc(vask::common::Bytes::copy_from("\x93\x02\xa1x\xc0"));
    EXPECT_TRUE(log.statuses(late.id()).empty());
}

TEST(PoolShutdown, AnEmptyPoolAndADroppedPoolEndTheirThreads) {
    EventLog log;
    {
        auto pool = ConnectionPool::create(log.sink());
        ASSERT_TRUE(returns_within([&] { pool.shutdown(); }));
    }
    // Dropped without shutdown: the pool thread shuts down by itself; its room hears of it.
    VoiceServer voice;
    std::optional<RoomHandle> room;
    {
        auto pool = ConnectionPool::create(log.sink());
        room = pool.join_room(std::nullopt, make_token(direct_claims(voice.adr())), state_of("room"));
        ASSERT_TRUE(log.wait_status(room->id(), RoomStatus::Joined));
    }
    EXPECT_TRUE(log.wait_status(room->id(), RoomStatus::Closed));
    EXPECT_TRUE(voice.wait_json("PEER-LEFT"));
}

TEST(PoolShutdown, ARoomWithoutHandlesStopsRetryingAtOnce) {
    VoiceServer voice;
    EventLog log;
    PoolOptions options;
    options.connection.connect_timeout = 200ms;
    auto pool = ConnectionPool::create(log.sink(), options);
    std::optional<RoomHandle> room = pool.join_room(std::nullopt, make_token(direct_claims(voice.adr())), state_of("room"));
    const std::uint64_t id = room->id();
    ASSERT_TRUE(log.wait_status(id, RoomStatus::Joined));

    // The server comes back refusing sessions: every attempt reaches it, fails, and is retried without end.
    voice.restart(std::vector<std::string>{"--session-status", "503"});
    ASSERT_TRUE(log.wait_status(id, RoomStatus::Joining, 6, 30s)) << log.describe(id);

    // Let go during a back-off wait: the room stops and leaves the pool's table.
    room.reset();
    ASSERT_TRUE(log.wait([&] { return pool.table_sizes()->rooms == 0; })) << "the room kept running";
    while (voice.server().wait_line("CONNECTED", 100ms)) {
    }
    EXPECT_EQ(voice.count_lines("CONNECTED", 2500ms), 0u);
    pool.shutdown();
}

TEST(PoolShutdown, LongRunOfJoinsAndLeavesLeavesTheTablesEmpty) {
    VoiceServer voice;
    EventLog log;
    auto pool = ConnectionPool::create(log.sink());
    constexpr int rounds = 10;
    constexpr int rooms_per_round = 20;
    for (int round = 0; round < rounds; ++round) {
        std::vector<RoomHandle> rooms;
        for (int i = 0; i < rooms_per_round; ++i) {
            rooms.push_back(pool.join_room(std::nullopt, make_token(direct_claims(voice.adr(), "r" + std::to_string(i))),
                                           state_of("r" + std::to_string(i))));
        }
        for (const auto& r : rooms) ASSERT_TRUE(log.wait_status(r.id(), RoomStatus::Joined)) << log.describe(r.id());
        // Half are closed by the application, the other half just let go.
        for (int i = 0; i < rooms_per_round; i += 2) rooms[i].close();
    }
    const auto empty = [&] {
        auto sizes = pool.table_sizes();
        return sizes && sizes->rooms == 0 && sizes->connections == 0 && sizes->credentials == 0;
    };
    ASSERT_TRUE(log.wait(empty)) << "rooms " << pool.table_sizes()->rooms << ", connections "
                                 << pool.table_sizes()->connections << ", credentials " << pool.table_sizes()->credentials;
    // Every room left the server too.
    EXPECT_EQ(voice.count_lines("PEER-LEFT", 2000ms), static_cast<std::size_t>(rounds * rooms_per_round));
    pool.shutdown();
}

}  // namespace
