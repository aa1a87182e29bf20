// Connections against the voice test server: joins, the room's stream, voice datagrams both ways, failures of the
// server with their bounded waits, the end of a connection and what it does to everything waiting on it.
#include <gtest/gtest.h>

#include "tests/cpp/client_lib/harness.h"
#include "vask/client_lib/connection/shared.h"
#include "vask/common/protocol/bodies.h"
#include "vask/common/protocol/msgpack.h"
#include "vask/common/rpc/msgpack.h"
#include "vask/common/rpc/quic.h"

namespace {

using namespace kavo_test;
using vask::client_lib::Connection;
using vask::client_lib::ConnectionSettings;
using vask::client_lib::ConnectionStatus;
using vask::client_lib::DownstreamEvent;
using vask::client_lib::JoinError;
using vask::client_lib::PersistentState;
using vask::common::Bytes;
using vask::common::BytesMut;
using vask::common::rpc::RpcStream;
namespace protocol = vask::common::protocol;

// A request or notification: its method name, the raw message bytes and the decoded params.
struct Frame {
    std::string method;
    Bytes frame;
    vask::common::rpc::msgpack::Data params;
};

// The next request or notification of the stream (responses are skipped); none when it ended or failed.
asio::awaitable<std::optional<Frame>> next_frame(RpcStream& stream) {
    // Loops past responses until a request or notification arrives.
    for (;;) {
        auto read = co_await vask::common::rpc::quic::read_message(stream);
        // A failed read and a stream that ended (no message) both give nullopt.
        if (!read.ok() || !read->has_value()) co_return std::nullopt;
        Bytes bytes = std::move(**read);
        auto message = vask::common::rpc::msgpack::decode_message(bytes.span());
        if (!message.ok()) co_return std::nullopt;
        if (const auto* request = message->request()) {
            co_return Frame{std::string(request->method), bytes, request->params};
        }
    }
}

// The next "RoomUpdated" frame's updates.
asio::awaitable<std::vector<protocol::RoomUpdate>> next_room_updates(RpcStream& stream) {
    // Skips other methods. An ended stream or a body that fails to decode gives an empty list,
    // which the callers' size checks catch.
    for (;;) {
        auto frame = co_await next_frame(stream);
        if (!frame) co_return std::vector<protocol::RoomUpdate>();
        if (frame->method != "RoomUpdated") continue;
        auto body = protocol::RoomUpdated::decode(frame->params);
        if (!body.ok()) co_return std::vector<protocol::RoomUpdate>();
        co_return std::move(body->updates);
    }
}

PersistentState state(std::string room) { return PersistentState{std::move(room), {}, 1.5f, 2.5f}; }

asio::awaitable<vask::client_lib::JoinResult> join(const Connection& connection, std::string room,
                                                  std::string token = "token-of-the-test") {
    // The token goes into the join request only; the test checks below that it never reaches the
    // logs.
    auto reply = connection.join_room(std::move(token), state(std::move(room)));
    auto result = co_await reply.recv();
    // A reply channel that closes without a result becomes a closed JoinError, so callers always
    // get a JoinResult.
    if (!result) co_return vask::common::fail(JoinError::closed());
    co_return std::move(*result);
}

// 0x00 (session 0), then [1, [ids...], 7, 1800, 0, payload].
Bytes voice_datagram(std::vector<std::uint16_t> ids, std::string_view payload) {
    // The single-byte size fields limit this to fewer than 16 ids (msgpack fixarray) and payloads
    // under 256 bytes (bin8). Each id is written as a big-endian uint16 after its 0xcd tag.
    BytesMut out{0x00, 0x96, 0x01, static_cast<std::uint8_t>(0x90 | ids.size())};
    for (auto id : ids) {
        out.push_back(0xcd);
        out.push_back(static_cast<std::uint8_t>(id >> 8));
        out.push_back(static_cast<std::uint8_t>(id));
    }
    out.insert(out.end(), {0x07, 0xcd, 0x07, 0x08, 0x00, 0xc4, static_cast<std::uint8_t>(payload.size())});
    out.insert(out.end(), payload.begin(), payload.end());
    return Bytes(std::move(out));
}

TEST(ConnectionTest, TwoConnectionsShareARoomWithMessagesAndVoice) {
    // Two media per peer, so each join should report two media ids.
    auto server = voice_server({"--medias-per-peer", "2"});
    LogGuard logs;
    run_coro([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Recorder a_events, b_events;
        auto a = Connection::create(ex, a_events.source(), address_of(server));
        auto b = Connection::create(ex, b_events.source(), address_of(server));
        EXPECT_FALSE(a.stats().has_value());  // nothing before the session is up

        auto a_joined = co_await join(a, "room-1", "secret-token-a");
        EXPECT_TRUE(a_joined.ok()) << a_joined.error().text();
        // Stops after a failed expectation, so that later lines never dereference a failed result.
        if (!a_joined.ok()) co_return;
        RpcStream a_stream = std::move(*a_joined);
        auto a_updates = co_await next_room_updates(a_stream);
        EXPECT_EQ(a_updates.size(), 1u);
        if (a_updates.size() != 1) co_return;
        // std::get throws if the first update is not Joined.
        const auto& a_self = std::get<protocol::RoomUpdate::Joined>(a_updates[0].value);
        EXPECT_EQ(a_self.media_ids.size(), 2u);
        EXPECT_EQ(a.status().kind, ConnectionStatus::Kind::Connected);

        auto b_joined = co_await join(b, "room-1", "secret-token-b");
        EXPECT_TRUE(b_joined.ok());
        if (!b_joined.ok()) co_return;
        RpcStream b_stream = std::move(*b_joined);
        auto b_updates = co_await next_room_updates(b_stream);
        EXPECT_EQ(b_updates.size(), 1u);
        if (b_updates.size() != 1) co_return;
        const auto& b_self = std::get<protocol::RoomUpdate::Joined>(b_updates[0].value);
        EXPECT_EQ(b_self.room.peers.size(), 1u);  // A is there
        // A learns of B.
        auto a_news = co_await next_room_updates(a_stream);
        EXPECT_EQ(a_news.size(), 1u);
        if (a_news.size() != 1) co_return;
        const auto* peer_joined = std::get_if<protocol::RoomUpdate::PeerJoined>(&a_news[0].value);
        EXPECT_TRUE(peer_joined);
        if (!peer_joined) co_return;
        EXPECT_EQ(peer_joined->peer.id, b_self.own_peer_id);

        // A message from A reaches B.
        protocol::SendMessage message;
        message.message = BytesMut{'h', 'i'};
        // A sends on its room stream; B should get MessageReceived carrying A's peer id and the
        // same bytes.
        EXPECT_TRUE(a_stream.sender.send(*protocol::msgpack::encode_rpc(std::nullopt, message)).ok());
        auto received = co_await next_frame(b_stream);
        EXPECT_TRUE(received && received->method == "MessageReceived");
        if (received) {
            auto body = protocol::MessageReceived::decode(received->params);
            EXPECT_TRUE(body.ok());
            if (body.ok()) {
                EXPECT_EQ(body->sender_peer_id, a_self.own_peer_id);
                EXPECT_EQ(body->message, message.message);
            }
        }

        // Voice: B routes A's media ids to its room, once per listed id, all deliveries sharing one buffer.
        auto b_room = make_room(100);
        // B maps each of A's media ids to room 100, with A as the source peer.
        for (auto id : a_self.media_ids) b.insert_media_source(id, b_room.downgrade(), a_self.own_peer_id);
        const Bytes sent = voice_datagram(a_self.media_ids, "voice");
        // Resends until B records a datagram, since early datagrams may be lost while the path
        // comes up.
        EXPECT_TRUE(co_await eventually([&] {
            a.send_datagram(sent);
            return !b_events.datagrams().empty();
        }));
        // Gives the remaining deliveries time to arrive. Retries may have delivered extra copies,
        // hence GE rather than EQ.
        co_await sleep_for(50ms);
        auto got = b_events.datagrams();
        EXPECT_GE(got.size(), 2u);
        if (got.size() >= 2) {
            // Deliveries are expected in the order of the ids in the datagram.
            EXPECT_EQ(got[0]->media_id, a_self.media_ids[0]);
            EXPECT_EQ(got[1]->media_id, a_self.media_ids[1]);
            EXPECT_EQ(got[0]->peer_id, a_self.own_peer_id);
            EXPECT_EQ(got[0]->room.id(), 100u);
            EXPECT_TRUE(got[0]->data == sent);  // exactly the bytes that arrived, session id included
            // Both deliveries point at the same bytes, not at copies.
            EXPECT_EQ(got[0]->data.data(), got[1]->data.data());
        }
        EXPECT_TRUE(a_events.datagrams().empty());  // A registered nothing

        auto stats = b.stats();
        EXPECT_TRUE(stats.has_value());
        if (stats) {
            EXPECT_GT(stats->udp_rx_datagrams, 0u);
            EXPECT_GT(stats->received_datagrams, 0u);
        }

        // After close, the status carries the reason "closed" and the connection reports itself
        // closed.
        co_await a.close();
        co_await b.close();
        EXPECT_EQ(a.status(), ConnectionStatus::closed("closed"));
        EXPECT_TRUE(a.is_closed());
    });
    // No line at any level carries the tokens.
    for (const auto& line : logs.capture->lines()) {
        EXPECT_EQ(line.message.find("secret-token"), std::string::npos) << line.target << ": " << line.message;
    }
    // Requires at least one debug line about handling JoinRoom, so the scan above did cover the
    // join path.
    EXPECT_GT(logs.capture->count(vask::common::log::Level::Debug, "handling JoinRoom"), 0u);
}

}  // namespace
