// Rooms through trouble, one scenario each: the server restarting under a joined room, lost and late voice
// packets, a gateway that fails in every way, credentials that run out and are renewed, and a room's view of its
// peers' media as they come and go.
#include <gtest/gtest.h>

#include "tests/cpp/vask/client_lib/harness.h"
#include "tests/cpp/vask/client_lib/pool/pool_harness.h"

namespace {

using namespace kavo_test;
using namespace vask::client_lib;
namespace protocol = vask::common::protocol;
using vask::common::Bytes;

// A voice datagram as the audio engine writes it: session id 0, then [kind, [media id], sequence, payload].
Bytes voice_datagram(std::uint16_t media_id, std::uint8_t sequence) {
    vask::common::BytesMut d{0x00, 0x94, 0x01, 0x91, 0xcd, static_cast<std::uint8_t>(media_id >> 8),
                             static_cast<std::uint8_t>(media_id), sequence, 0xc4, 8};
    d.insert(d.end(), 8, sequence);
    return Bytes(std::move(d));
}

TEST(PoolChaos, ServerRestartMidRoom) {
    VoiceServer voice;
    EventLog log;
    auto pool = ConnectionPool::create(log.sink());
    RoomHandle room = pool.join_room(std::nullopt, make_token(direct_claims(voice.adr())), state_of("room", "old"));
    ASSERT_TRUE(log.wait_status(room.id(), RoomStatus::Joined));
    room.send_rpc(rpc_frame(protocol::UpdatePeer{{'n', 'e', 'w'}}));
    room.send_rpc(rpc_frame(protocol::SetPeerPosition{{1.5f, 2.5f, 3.5f}}));
    ASSERT_TRUE(voice.wait_json("RPC-IN SetPeerPosition"));

    voice.restart();
    // The room notices, rejoins by itself and sends what the application set last.
    ASSERT_TRUE(log.wait_status(room.id(), RoomStatus::Joined, 2, 40s)) << log.describe(room.id());
    auto join = voice.wait_json("JOIN");
    ASSERT_TRUE(join);
    EXPECT_EQ((*join)["user_data"], "6e6577");  // "new"
    EXPECT_EQ((*join)["position"], nlohmann::json::array({1.5, 2.5}));

    // An RPC sent after the rejoin reaches the new server.
    room.send_rpc(rpc_frame(protocol::SendMessage{std::nullopt, {'h', 'i'}}, 7));
    auto message = voice.wait_json("RPC-IN SendMessage");
    ASSERT_TRUE(message);
    EXPECT_EQ((*message)["id"], 7);
    const auto statuses = log.statuses(room.id());
    EXPECT_EQ(statuses[2].first, RoomStatus::Joining);
    EXPECT_NE(statuses[2].second->find("room stream was closed"), std::string::npos);
    pool.shutdown();
}

TEST(PoolChaos, LostAndLateVoicePackets) {
    VoiceServer voice({"--datagram-loss", "20", "--delay-ms", "20", "--jitter-ms", "10"});
    EventLog log_a, log_b;
    auto pool_a = ConnectionPool::create(log_a.sink());
    auto pool_b = ConnectionPool::create(log_b.sink());
    RoomHandle a = pool_a.join_room(std::nullopt, make_token(direct_claims(voice.adr())), state_of("room"));
    ASSERT_TRUE(log_a.wait_status(a.id(), RoomStatus::Joined));
    auto joined_a = voice.wait_json("JOINED");
    ASSERT_TRUE(joined_a);
    const std::uint16_t media_a = (*joined_a)["media_ids"][0].get<std::uint16_t>();
    const std::uint64_t peer_a = (*joined_a)["peer"].get<std::uint64_t>();
    RoomHandle b = pool_b.join_room(std::nullopt, make_token(direct_claims(voice.adr())), state_of("room"));
    ASSERT_TRUE(log_b.wait_status(b.id(), RoomStatus::Joined));
    ASSERT_TRUE(log_b.wait([&] { return log_b.count(b.id(), SeenEvent::Kind::Rpc) >= 1; }));

    constexpr int sent = 200;
    for (int i = 0; i < sent; ++i) {
        a.send_datagram(voice_datagram(media_a, static_cast<std::uint8_t>(i)));
        std::this_thread::sleep_for(2ms);
    }
    // RPCs still get through the delays.
    a.send_rpc(rpc_frame(protocol::SendMessage{std::nullopt, {'h', 'i'}}));
    ASSERT_TRUE(log_b.wait([&] {
        for (const auto& e : log_b.of(b.id())) {
            if (e.method == "MessageReceived") return true;
        }
        return false;
    }));
    // Some datagrams were lost; every one that came is routed to the room with its sender.
    const auto arrived = [&] { return log_b.count(b.id(), SeenEvent::Kind::Datagram); };
    std::size_t seen = 0;
    while (log_b.wait([&] { return arrived() > seen; }, 500ms)) seen = arrived();
    EXPECT_GT(seen, 0u);
    EXPECT_LT(seen, static_cast<std::size_t>(sent));
    for (const auto& e : log_b.of(b.id())) {
        if (e.kind != SeenEvent::Kind::Datagram) continue;
        EXPECT_EQ(e.media_id, media_a);
        EXPECT_EQ(e.peer_id, peer_a);
        EXPECT_EQ(e.frame[0], 0x00);
    }
    pool_a.shutdown();
    pool_b.shutdown();
}

TEST(PoolChaos, GatewayFailingInEveryWay) {
    VoiceServer voice;
    Gateway gateway(voice);
    EventLog log;
    PoolOptions options;
    options.gateway_limit = 500ms;
    auto pool = ConnectionPool::create(log.sink(), options);
    auto join = [&] { return pool.join_room(gateway.http(), make_token({{"aud", {"gateway"}}, {"cid", "c"}}), state_of("room")); };
    auto final_text = [&](const RoomHandle& room) -> std::string {
        EXPECT_TRUE(log.wait_status(room.id(), RoomStatus::Closed, 1, 30s));
        return log.statuses(room.id()).back().second.value_or("");
    };

    // Refusals are final at once.
    ASSERT_TRUE(gateway.command("next error not you"));
    EXPECT_EQ(final_text(join()), "not you");
    ASSERT_TRUE(gateway.command("next raw 502 <html>bad gateway</html>"));
    EXPECT_EQ(final_text(join()), "gateway returned invalid json");
    EXPECT_EQ(gateway.count_lines("REQUEST", 200ms), 2u);

    // Failures to get an answer are tried three times.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(gateway.command("next hang"));
    const std::string hung = final_text(join());
    EXPECT_NE(hung.find("Timeout"), std::string::npos) << hung;
    EXPECT_EQ(gateway.count_lines("REQUEST", 200ms), 3u);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(gateway.command("next close"));
    const std::string closed = final_text(join());
    EXPECT_NE(closed.find("error sending request"), std::string::npos) << closed;
    EXPECT_EQ(gateway.count_lines("REQUEST", 200ms), 3u);

    // A slow gateway within the limit still lets the room in.
    ASSERT_TRUE(gateway.command("delay 300"));
    RoomHandle slow = join();
    ASSERT_TRUE(log.wait_status(slow.id(), RoomStatus::Joined));
    pool.shutdown();
}

TEST(PoolChaos, CredentialsRenewedBeforeExpiryAndOnlyForALaterOne) {
    // Reconnect tokens that expire sooner than the room's own: the first renewal is refused.
    VoiceServer voice({"--reconnect-ttl", "30"});
    EventLog log;
    auto pool = ConnectionPool::create(log.sink());
    auto claims = direct_claims(voice.adr());
    claims["exp"] = epoch_in(63);  // due for renewal 5 s after it is installed
    RoomHandle room = pool.join_room(std::nullopt, make_token(claims), state_of("room"));
    ASSERT_TRUE(log.wait_status(room.id(), RoomStatus::Joined));
    ASSERT_TRUE(voice.wait_json("JOIN"));
    auto credentials = pool.list_credentials();
    ASSERT_EQ(credentials.size(), 1u);
    const auto slot = credentials[0];
    const auto first_expiry = slot->credential().expires_at;

    ASSERT_TRUE(voice.wait_json("RECONNECT-TOKEN", 20s));
    ASSERT_TRUE(log.wait([&] { return slot->renewal().phase == RenewalPhase::Failed; }));
    EXPECT_EQ(slot->renewal().failure.rfind("new credential(", 0), 0u) << slot->renewal().failure;
    EXPECT_EQ(slot->credential().expires_at, first_expiry);

    // The next renewal, a second or so later, brings a token that lasts longer and replaces the credential.
    ASSERT_TRUE(voice.command("reconnect jwt 3600"));
    ASSERT_TRUE(log.wait([&] { return slot->credential().expires_at > first_expiry; }));
    EXPECT_EQ(slot->renewal().phase, RenewalPhase::Idle);
    EXPECT_GT(slot->credential().refresh_at, vask::common::auth::UtcTime::now() + std::chrono::minutes(50));

    // A rejoin presents the renewed token.
    auto joined = voice.wait_json("JOINED");
    ASSERT_TRUE(joined);
    ASSERT_TRUE(voice.command("end-stream " + std::to_string((*joined)["peer"].get<int>())));
    ASSERT_TRUE(log.wait_status(room.id(), RoomStatus::Joined, 2));
    auto rejoin = voice.wait_json("JOIN");
    ASSERT_TRUE(rejoin);
    EXPECT_EQ((*rejoin)["claims"]["exp"].get<long long>(), slot->credential().expires_at.secs);
    pool.shutdown();
}

TEST(PoolChaos, MediaSourcesFollowThePeers) {
    LogGuard logs;
    VoiceServer voice;
    EventLog log_a, log_b;
    auto pool_a = ConnectionPool::create(log_a.sink());
    auto pool_b = ConnectionPool::create(log_b.sink());
    RoomHandle a = pool_a.join_room(std::nullopt, make_token(direct_claims(voice.adr())), state_of("room"));
    ASSERT_TRUE(log_a.wait_status(a.id(), RoomStatus::Joined));
    auto joined_a = voice.wait_json("JOINED");
    std::optional<RoomHandle> b = pool_b.join_room(std::nullopt, make_token(direct_claims(voice.adr())), state_of("room"));
    auto joined_b = voice.wait_json("JOINED");
    ASSERT_TRUE(joined_a && joined_b);
    const std::string peer_a = std::to_string((*joined_a)["peer"].get<int>());
    const std::uint16_t media_b = (*joined_b)["media_ids"][0].get<std::uint16_t>();
    const std::uint64_t peer_b = (*joined_b)["peer"].get<std::uint64_t>();

    // A learns of B's media from "PeerJoined": B's voice reaches A's room with B as its sender.
    ASSERT_TRUE(log_a.wait([&] { return log_a.count(a.id(), SeenEvent::Kind::Rpc) >= 2; }));
    ASSERT_TRUE(voice.command("voice " + peer_a + " " + std::to_string(media_b) + " 20 3"));
    ASSERT_TRUE(log_a.wait([&] { return log_a.count(a.id(), SeenEvent::Kind::Datagram) == 3; }));
    EXPECT_EQ(log_a.of(a.id()).back().peer_id, peer_b);

    // B leaves: its media id no longer routes anything to A.
    b.reset();
    ASSERT_TRUE(voice.wait_json("PEER-LEFT"));
    ASSERT_TRUE(log_a.wait([&] { return log_a.count(a.id(), SeenEvent::Kind::Rpc) >= 3; }));
    ASSERT_TRUE(voice.command("voice " + peer_a + " " + std::to_string(media_b) + " 20 1"));
    const std::string warning = "no media source for media_id " + std::to_string(media_b);
    ASSERT_TRUE(log_a.wait([&] { return logs.capture->count(vask::common::log::Level::Warn, warning) >= 1; }));
    EXPECT_EQ(log_a.count(a.id(), SeenEvent::Kind::Datagram), 3u);
    pool_a.shutdown();
    pool_b.shutdown();
}

}  // namespace
