// The pooled connections' transport as rooms see it: quiet rooms stay up, a vanished server is noticed, one
// connection serves many rooms (and says so when it can serve no more), and the connect step's log lines.
#include <gtest/gtest.h>

#include "tests/cpp/vask/client_lib/harness.h"
#include "tests/cpp/vask/client_lib/pool/pool_harness.h"
#include "vask/client_lib/connection/transport.h"
#include "vask/common/net/h3/client_config.h"

namespace {

using namespace kavo_test;
using namespace vask::client_lib;

// The usual transport limits with every time-out divided by `factor`, for the tests' connections.
struct ScaledTransport {
    explicit ScaledTransport(int factor, std::optional<std::uint64_t> rooms = std::nullopt) {
        auto limits = vask::common::h3::client_config().transport;
        limits.max_idle_timeout /= factor;
        limits.keep_alive_interval /= factor;
        if (rooms) limits.max_concurrent_bidi_streams = *rooms;
        transport::set_for_test(limits);
    }
    ~ScaledTransport() { transport::set_for_test(std::nullopt); }
};

TEST(PoolTransport, QuietRoomKeepsItsPeerAcrossIdlePeriodsAndAVanishedServerIsNoticed) {
    ScaledTransport scaled(25);  // idle time-out 800 ms
    VoiceServer voice;
    EventLog log;
    auto pool = ConnectionPool::create(log.sink());
    RoomHandle room = pool.join_room(std::nullopt, make_token(direct_claims(voice.adr())), state_of("room"));
    ASSERT_TRUE(log.wait_status(room.id(), RoomStatus::Joined));
    ASSERT_TRUE(voice.wait_json("JOINED"));

    // The server sends nothing for several idle periods: the room stays joined under the same peer.
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(log.describe(room.id()), "Joining, Joined");
    EXPECT_FALSE(voice.wait_json("JOINED", 10ms));
    EXPECT_FALSE(voice.server().wait_line("PEER-LEFT", 10ms));

    // The server goes silent: the room learns within a few idle periods that its connection is gone.
    ASSERT_TRUE(voice.command("drop"));
    const auto dropped = std::chrono::steady_clock::now();
    ASSERT_TRUE(log.wait_status(room.id(), RoomStatus::Joining, 2, 15s)) << log.describe(room.id());
    EXPECT_LT(std::chrono::steady_clock::now() - dropped, 15s);
    const auto statuses = log.statuses(room.id());
    EXPECT_NE(statuses.back().second.value_or("").find("timed out"), std::string::npos) << log.describe(room.id());
    pool.shutdown();
}

TEST(PoolTransport, RoomsBeyondTheStreamLimitAreRefusedWithTheirReason) {
    ScaledTransport limited(1, /*rooms=*/3);
    VoiceServer voice;
    EventLog log;
    PoolOptions options;
    options.connection.room_stream_timeout = 1500ms;
    auto pool = ConnectionPool::create(log.sink(), options);
    auto join = [&](const std::string& name) {
        return pool.join_room(std::nullopt, make_token(direct_claims(voice.adr(), name)), state_of(name));
    };
    std::vector<RoomHandle> rooms;
    for (int i = 0; i < 3; ++i) {
        rooms.push_back(join("room-" + std::to_string(i)));
        ASSERT_TRUE(log.wait_status(rooms.back().id(), RoomStatus::Joined)) << log.describe(rooms.back().id());
    }
    // A fourth room on the same connection: the server cannot open its stream.
    RoomHandle fourth = join("room-3");
    ASSERT_TRUE(log.wait_status(fourth.id(), RoomStatus::Closed, 1, 20s)) << log.describe(fourth.id());
    const auto last = log.statuses(fourth.id()).back().second.value_or("");
    EXPECT_NE(last.find("too many rooms on one connection: at most 3 at a time"), std::string::npos) << last;
    EXPECT_EQ(last.find("token got rejected"), std::string::npos) << last;

    // A room that closes gives its place back: another room joins on the same connection.
    rooms.front().close();
    ASSERT_TRUE(log.wait_status(rooms.front().id(), RoomStatus::Closed));
    ASSERT_TRUE(voice.server().wait_line("PEER-LEFT", 5s));
    RoomHandle again = join("room-4");
    ASSERT_TRUE(log.wait_status(again.id(), RoomStatus::Joined)) << log.describe(again.id());
    pool.shutdown();
}

TEST(PoolTransport, OneConnectionServesAThousandRooms) {
    VoiceServer voice({"--datagram-log", "none"});
    EventLog log;
    auto pool = ConnectionPool::create(log.sink());
    std::vector<RoomHandle> rooms;
    for (int i = 0; i < 1000; ++i) {
        const std::string name = "room-" + std::to_string(i);
        rooms.push_back(pool.join_room(std::nullopt, make_token(direct_claims(voice.adr(), name)), state_of(name)));
    }
    for (const auto& room : rooms) {
        ASSERT_TRUE(log.wait_status(room.id(), RoomStatus::Joined, 1, 120s)) << log.describe(room.id());
    }
    ASSERT_TRUE(voice.command("stats"));
    auto stats = voice.wait_json("STATS");
    ASSERT_TRUE(stats);
    EXPECT_EQ((*stats)["connections"].size(), 1u);
    pool.shutdown();
}

TEST(PoolTransport, ResolutionIsLoggedUnderTheConnectTarget) {
    LogGuard logs;
    VoiceServer voice;
    EventLog log;
    auto pool = ConnectionPool::create(log.sink());
    RoomHandle room = pool.join_room(std::nullopt, make_token(direct_claims(voice.adr())), state_of("room"));
    ASSERT_TRUE(log.wait_status(room.id(), RoomStatus::Joined));
    pool.shutdown();
    const std::string port = std::to_string(voice.port());
    std::vector<std::string> connect_lines;
    for (const auto& line : logs.capture->lines()) {
        if (line.target == "vask_common::quic::connect" && line.level == vask::common::log::Level::Debug) {
            connect_lines.push_back(line.message);
        }
    }
    EXPECT_EQ(connect_lines, (std::vector<std::string>{"trying to resolve '127.0.0.1:" + port + "'",
                                                       "resolved '127.0.0.1' to 127.0.0.1:" + port}));
}

}  // namespace
