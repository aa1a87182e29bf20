// Connections against the voice test server: joins, the room's stream, voice datagrams both ways, failures of the
// server with their bounded waits, the end of a connection and what it does to everything waiting on it.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tests/cpp/vask/client_lib/harness.h"
#include "tests/cpp/vask/client_lib/room_harness.h"
#include "vask/client_lib/connection/handle.h"
#include "vask/client_lib/connection/join_error.h"
#include "vask/client_lib/connection/shared.h"
#include "vask/common/protocol/bodies.h"
#include "vask/common/protocol/msgpack.h"
#include "vask/common/rpc/frame/reader.h"
#include "vask/common/rpc/stream.h"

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

struct Frame {
    std::string method;
    Bytes frame;
    vask::common::rpc::frame::Data params;
};

// The next request or notification of the stream (responses are skipped); none when it ended or failed.
asio::awaitable<std::optional<Frame>> next_frame(RpcStream& stream) {
    for (;;) {
        auto read = co_await vask::common::rpc::stream::read_message(stream);
        if (!read.ok() || !read->has_value()) co_return std::nullopt;
        Bytes bytes = std::move(**read);
        auto message = vask::common::rpc::frame::decode_message(bytes.span());
        if (!message.ok()) co_return std::nullopt;
        if (const auto* request = message->request()) {
            co_return Frame{std::string(request->method), bytes, request->params};
        }
    }
}

// The next "RoomUpdated" frame's updates.
asio::awaitable<std::vector<protocol::RoomUpdate>> next_room_updates(RpcStream& stream) {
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
    auto reply = connection.join_room(std::move(token), state(std::move(room)));
    auto result = co_await reply.recv();
    if (!result) co_return vask::common::fail(JoinError::closed());
    co_return std::move(*result);
}

// 0x00 (session 0), then [1, [ids...], 7, 1800, 0, payload].
Bytes voice_datagram(std::vector<std::uint16_t> ids, std::string_view payload) {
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
    auto server = voice_server({"--medias-per-peer", "2"});
    LogGuard logs;
    run_coro([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Recorder a_events, b_events;
        auto a_address = address_of(server);
        a_address.uri = "https://alice:secret-password@127.0.0.1:" + std::to_string(server.port()) + "/";
        auto a = Connection::create(ex, a_events.source(), a_address);
        auto b = Connection::create(ex, b_events.source(), address_of(server));
        EXPECT_FALSE(a.stats().has_value());  // nothing before the session is up

        auto a_joined = co_await join(a, "room-1", "secret-token-a");
        EXPECT_TRUE(a_joined.ok()) << a_joined.error().text();
        if (!a_joined.ok()) co_return;
        RpcStream a_stream = std::move(*a_joined);
        auto a_updates = co_await next_room_updates(a_stream);
        EXPECT_EQ(a_updates.size(), 1u);
        if (a_updates.size() != 1) co_return;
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
        for (auto id : a_self.media_ids) b.insert_media_source(id, b_room.downgrade(), a_self.own_peer_id);
        const Bytes sent = voice_datagram(a_self.media_ids, "voice");
        EXPECT_TRUE(co_await eventually([&] {
            a.send_datagram(sent);
            return !b_events.datagrams().empty();
        }));
        co_await sleep_for(50ms);
        auto got = b_events.datagrams();
        EXPECT_GE(got.size(), 2u);
        if (got.size() >= 2) {
            EXPECT_EQ(got[0]->media_id, a_self.media_ids[0]);
            EXPECT_EQ(got[1]->media_id, a_self.media_ids[1]);
            EXPECT_EQ(got[0]->peer_id, a_self.own_peer_id);
            EXPECT_EQ(got[0]->room.id(), 100u);
            EXPECT_TRUE(got[0]->data == sent);  // exactly the bytes that arrived, session id included
            EXPECT_EQ(got[0]->data.data(), got[1]->data.data());
        }
        EXPECT_TRUE(a_events.datagrams().empty());  // A registered nothing

        // Through the datagram task too: a bad header and an unknown media id are dropped, each with a WARN.
        using Level = vask::common::log::Level;
        const auto routed = b_events.datagrams().size();
        EXPECT_TRUE(server.run_command("datagram 0192019105"));  // session id 1
        EXPECT_TRUE(server.run_command("voice " + std::to_string(b_self.own_peer_id) + " 999"));
        EXPECT_TRUE(co_await eventually([&] {
            return logs.capture->count(Level::Warn, "received datagram with invalid header fragment") > 0 &&
                   logs.capture->count(Level::Warn, "no media source for media_id 999") > 0;
        }));
        EXPECT_EQ(b_events.datagrams().size(), routed);

        auto stats = b.stats();
        EXPECT_TRUE(stats.has_value());
        if (stats) {
            EXPECT_GT(stats->udp_rx_datagrams, 0u);
            EXPECT_GT(stats->received_datagrams, 0u);
        }

        co_await a.close();
        co_await b.close();
        EXPECT_EQ(a.status(), ConnectionStatus::closed("closed"));
        EXPECT_TRUE(a.is_closed());
    });
    // No line at any level carries the tokens or the address's password.
    for (const auto& line : logs.capture->lines()) {
        EXPECT_EQ(line.message.find("secret-"), std::string::npos) << line.target << ": " << line.message;
    }
    EXPECT_EQ(logs.capture->count(vask::common::log::Level::Debug, "connection to https://127.0.0.1:"), 4u);
    EXPECT_GT(logs.capture->count(vask::common::log::Level::Debug, "handling JoinRoom"), 0u);
}

// Two rooms on one connection each get the voice of their own media ids.
TEST(ConnectionTest, DatagramsOfTwoRoomsOnOneConnectionReachTheirRooms) {
    auto server = voice_server();
    run_coro([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Recorder a_events, b_events;
        auto a = Connection::create(ex, a_events.source(), address_of(server));
        auto b = Connection::create(ex, b_events.source(), address_of(server));
        std::vector<RpcStream> streams;  // kept open for the whole test
        std::vector<protocol::RoomUpdate::Joined> b_peers;
        for (const char* room : {"room-x", "room-y"}) {
            for (Connection* c : {&a, &b}) {
                auto joined = co_await join(*c, room);
                EXPECT_TRUE(joined.ok());
                if (!joined.ok()) co_return;
                streams.push_back(std::move(*joined));
                auto updates = co_await next_room_updates(streams.back());
                if (updates.empty()) co_return;
                if (c == &b) b_peers.push_back(std::get<protocol::RoomUpdate::Joined>(updates[0].value));
            }
        }
        auto room_x = make_room(201);
        auto room_y = make_room(202);
        a.insert_media_source(b_peers[0].media_ids[0], room_x.downgrade(), b_peers[0].own_peer_id);
        a.insert_media_source(b_peers[1].media_ids[0], room_y.downgrade(), b_peers[1].own_peer_id);

        const Bytes to_x = voice_datagram({b_peers[0].media_ids[0]}, "x");
        const Bytes to_y = voice_datagram({b_peers[1].media_ids[0]}, "y");
        auto seen = [&](std::uint64_t room) {
            for (const auto* d : a_events.datagrams()) {
                if (d->room.id() == room) return true;
            }
            return false;
        };
        EXPECT_TRUE(co_await eventually([&] {
            b.send_datagram(to_x);
            b.send_datagram(to_y);
            return seen(201) && seen(202);
        }));
        for (const auto* d : a_events.datagrams()) {
            const bool x = d->room.id() == 201;
            EXPECT_EQ(d->media_id, b_peers[x ? 0 : 1].media_ids[0]);
            EXPECT_EQ(d->peer_id, b_peers[x ? 0 : 1].own_peer_id);
            EXPECT_TRUE(d->data == (x ? to_x : to_y));
        }
        co_await a.close();
        co_await b.close();
    });
}

// Bounds the tests rely on: short where the bound itself is tested, long where a failure must come at once
// (a wait that only ends with its bound then shows as a hang of the test).
ConnectionSettings short_bounds() {
    ConnectionSettings s;
    s.join_timeout = 300ms;
    s.room_stream_timeout = 300ms;
    s.token_timeout = 300ms;
    s.unclaimed_stream_timeout = 300ms;
    return s;
}
// An address where nothing answers. (Made by a function: g++ 12 destroys a braced temporary inside a coroutine
// twice.)
vask::client_lib::ServerAddress nobody_listening() { return {"https://127.0.0.1:9/", "127.0.0.1", 9}; }

ConnectionSettings long_bounds() {
    ConnectionSettings s;
    s.connect_timeout = 120s;
    s.session_timeout = 120s;
    s.join_timeout = 120s;
    s.room_stream_timeout = 120s;
    s.token_timeout = 120s;
    return s;
}

TEST(ConnectionTest, JoinFailuresCarryAClearTextAndLeaveTheConnectionUsable) {
    struct Case {
        std::string mode;
        JoinError::Kind kind;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"refuse room is full", JoinError::Kind::Message, "room is full"},
        {"silent", JoinError::Kind::Io, "no answer to JoinRoom within 300 ms"},
        {"no-stream", JoinError::Kind::Io, "did not arrive within 300 ms"},
        {"web", JoinError::Kind::Invalid, "not a native response"},
        {"bad-stream-id", JoinError::Kind::Invalid, "invalid stream id"},
        {"garbage", JoinError::Kind::Invalid, "invalid format"},
    };
    auto server = voice_server();
    run_coro([&]() -> asio::awaitable<void> {
        Recorder events;
        auto connection_executor = co_await asio::this_coro::executor;
        auto connection = Connection::create(connection_executor, events.source(), address_of(server),
                                             short_bounds());
        for (const auto& c : cases) {
            EXPECT_TRUE(server.run_command("join-next " + c.mode));
            auto joined = co_await join(connection, "room-" + c.mode);
            EXPECT_FALSE(joined.ok()) << c.mode;
            if (joined.ok()) continue;
            EXPECT_EQ(joined.error().kind, c.kind) << c.mode;
            EXPECT_NE(joined.error().text().find(c.text), std::string::npos) << c.mode << ": " << joined.error().text();
        }
        // The connection still serves joins.
        auto joined = co_await join(connection, "room-after");
        EXPECT_TRUE(joined.ok());
        EXPECT_EQ(connection.status().kind, ConnectionStatus::Kind::Connected);
        co_await connection.close();
    });
}

TEST(ConnectionTest, ReconnectTokenAnswersAndFailures) {
    auto server = voice_server();
    run_coro([&]() -> asio::awaitable<void> {
        Recorder events;
        auto connection_executor = co_await asio::this_coro::executor;
        auto connection = Connection::create(connection_executor, events.source(), address_of(server),
                                             short_bounds());
        auto joined = co_await join(connection, "room-1");
        EXPECT_TRUE(joined.ok());
        if (!joined.ok()) co_return;
        RpcStream stream = std::move(*joined);
        auto updates = co_await next_room_updates(stream);
        EXPECT_EQ(updates.size(), 1u);
        if (updates.empty()) co_return;
        const auto peer = std::get<protocol::RoomUpdate::Joined>(updates[0].value).own_peer_id;

        auto fresh = co_await connection.get_reconnect_token(peer).recv();
        EXPECT_TRUE(fresh && fresh->ok());
        if (fresh && fresh->ok()) {
            EXPECT_EQ(std::count(fresh->value().begin(), fresh->value().end(), '.'), 2);
        }

        EXPECT_TRUE(server.run_command("reconnect error no token for you"));
        auto refused = co_await connection.get_reconnect_token(peer).recv();
        EXPECT_TRUE(refused && !refused->ok() && refused->error().text() == "no token for you");

        EXPECT_TRUE(server.run_command("reconnect silent"));
        auto unanswered = co_await connection.get_reconnect_token(peer).recv();
        EXPECT_TRUE(unanswered && !unanswered->ok());
        if (unanswered && !unanswered->ok()) {
            EXPECT_EQ(unanswered->error().text(), "no answer to RequestReconnectToken within 300 ms");
        }
        // Commands go on after a request that ran out of time.
        EXPECT_TRUE(co_await join(connection, "room-2"));
        co_await connection.close();
    });
}

// The server closing the connection, dropping off the network, finishing the session or writing garbage on the
// main stream: the worker ends with the reason, and the join waiting for its answer, the join waiting for its
// room stream and the token request waiting for its answer all fail with that reason at once.
TEST(ConnectionTest, TheEndOfTheConnectionFailsEveryWaiterWithItsReason) {
    struct Case {
        std::string command;
        std::string status;  // the Closed text (a prefix of it)
        std::vector<std::string> options;
    };
    const std::vector<Case> cases = {
        {"close 7 going away", "closed by peer: application error 7: going away", {}},
        {"drop", "timed out", {"--idle-timeout", "2"}},  // the client notices after the idle time
        {"close-session", "closed", {}},
        {"main-raw 01", "main stream was closed", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto server = voice_server(c.options);
        run_coro([&]() -> asio::awaitable<void> {
            Recorder events;
            auto connection_executor = co_await asio::this_coro::executor;
            auto connection = Connection::create(connection_executor, events.source(),
                                                 address_of(server), long_bounds());
            auto peer_stream = co_await join(connection, "room-1");
            EXPECT_TRUE(peer_stream.ok());
            if (!peer_stream.ok()) co_return;
            RpcStream stream = std::move(*peer_stream);
            auto updates = co_await next_room_updates(stream);
            if (updates.empty()) co_return;
            const auto peer = std::get<protocol::RoomUpdate::Joined>(updates[0].value).own_peer_id;

            EXPECT_TRUE(server.run_command("reconnect silent"));
            EXPECT_TRUE(server.run_command("join-next silent"));
            EXPECT_TRUE(server.run_command("join-next no-stream"));
            auto unanswered = connection.join_room("t", state("room-2"));
            auto streamless = connection.join_room("t", state("room-3"));
            auto token = connection.get_reconnect_token(peer);
            EXPECT_TRUE(co_await server_line(server, "JOIN-HELD"));
            EXPECT_TRUE(co_await server_line(server, "JOINED {\"conn\":1,\"peer\":2"));
            EXPECT_TRUE(co_await server_line(server, "RECONNECT-REQUEST"));
            co_await sleep_for(50ms);
            EXPECT_EQ(connection.status().kind, ConnectionStatus::Kind::Connected);

            EXPECT_TRUE(server.run_command(c.command));
            auto status = co_await connection.wait_closed();
            EXPECT_EQ(status.text.rfind(c.status, 0), 0u) << status.text;
            auto a = co_await unanswered.recv();
            auto b = co_await streamless.recv();
            auto t = co_await token.recv();
            EXPECT_TRUE(a && !a->ok() && a->error().text() == status.text);
            EXPECT_TRUE(b && !b->ok() && b->error().text() == status.text);
            EXPECT_TRUE(t && !t->ok() && t->error().text() == status.text);
            EXPECT_TRUE(connection.is_closed());
            // A command sent now is refused: its reply closes without a value.
            EXPECT_FALSE((co_await connection.join_room("t", state("late")).recv()).has_value());
            co_await connection.close();  // returns at once
        });
    }
}

TEST(ConnectionTest, SetUpFailuresEndTheWorkerWithTheirText) {
    // The session refused.
    {
        auto server = voice_server({"--session-status", "404"});
        run_coro([&]() -> asio::awaitable<void> {
            Recorder events;
            auto connection_executor = co_await asio::this_coro::executor;
            auto connection = Connection::create(connection_executor, events.source(), address_of(server));
            auto pending = connection.join_room("t", state("room"));
            auto status = co_await connection.wait_closed();
            EXPECT_NE(status.text.find("404"), std::string::npos) << status.text;
            // The join queued during the set-up is dropped unanswered.
            EXPECT_FALSE((co_await pending.recv()).has_value());
        });
    }
    // The pool gone by the time the session is up.
    {
        auto server = voice_server();
        run_coro([&]() -> asio::awaitable<void> {
            auto connection_executor = co_await asio::this_coro::executor;
            auto connection = Connection::create(connection_executor,
                                                 [] { return std::shared_ptr<vask::client_lib::DownstreamSink>(); },
                                                 address_of(server));
            EXPECT_EQ((co_await connection.wait_closed()).text, "connection pool was already closed");
        });
    }
    // Nothing listening: the QUIC connection is not established within its bound.
    run_coro([&]() -> asio::awaitable<void> {
        Recorder events;
        ConnectionSettings settings;
        settings.connect_timeout = 300ms;
        auto connection_executor = co_await asio::this_coro::executor;
        auto connection = Connection::create(connection_executor, events.source(),
                                             nobody_listening(), settings);
        EXPECT_EQ((co_await connection.wait_closed()).text, "timed out");
    });
}

// A close ends the connection promptly whatever it is doing; the test fails on a hang, never on a time figure.
TEST(ConnectionTest, CloseReturnsPromptlyInEveryState) {
    // Connecting to an address that never answers (every bound far away).
    run_coro([&]() -> asio::awaitable<void> {
        Recorder events;
        auto connection_executor = co_await asio::this_coro::executor;
        auto connection = Connection::create(connection_executor, events.source(),
                                             nobody_listening(), long_bounds());
        co_await sleep_for(100ms);
        EXPECT_EQ(connection.status().kind, ConnectionStatus::Kind::Connecting);
        co_await connection.close();
        EXPECT_EQ(connection.status(), ConnectionStatus::closed("closed"));
    });
    auto server = voice_server({"--idle-timeout", "1"});
    // Joining: a join the server holds.
    run_coro([&]() -> asio::awaitable<void> {
        Recorder events;
        auto connection_executor = co_await asio::this_coro::executor;
        auto connection = Connection::create(connection_executor, events.source(), address_of(server),
                                             long_bounds());
        EXPECT_TRUE(server.run_command("join-next silent"));
        auto held = connection.join_room("t", state("room"));
        EXPECT_TRUE(co_await server_line(server, "JOIN-HELD"));
        co_await connection.close();
        auto answer = co_await held.recv();
        EXPECT_TRUE(answer && !answer->ok() && answer->error().text() == "closed");
    });
    // Joined, then the last handle dropped: the worker ends on its own.
    run_coro([&]() -> asio::awaitable<void> {
        Recorder events;
        std::shared_ptr<vask::client_lib::ConnectionShared> shared;
        std::optional<RpcStream> stream;
        {
            auto connection_executor = co_await asio::this_coro::executor;
            auto connection = Connection::create(connection_executor, events.source(),
                                                 address_of(server), long_bounds());
            shared = connection.shared();
            auto joined = co_await join(connection, "room");
            EXPECT_TRUE(joined.ok());
            if (joined.ok()) stream.emplace(std::move(*joined));
        }
        EXPECT_TRUE(co_await eventually([&] { return shared->status.borrow().is_closed(); }, 60s));
        EXPECT_EQ(shared->status.borrow().text, "closed");
        EXPECT_TRUE(co_await server_line(server, "TERMINATED"));
    });
    // After the server vanished, before the connection noticed.
    run_coro([&]() -> asio::awaitable<void> {
        Recorder events;
        auto connection_executor = co_await asio::this_coro::executor;
        auto connection = Connection::create(connection_executor, events.source(), address_of(server),
                                             long_bounds());
        EXPECT_TRUE(co_await join(connection, "room"));
        EXPECT_TRUE(server.run_command("drop"));
        co_await connection.close();
        EXPECT_TRUE(connection.status().is_closed());
    });
}

// A stream the server opens that no join claims is closed after its bound.
TEST(ConnectionTest, UnclaimedServerStreamsAreClosed) {
    auto server = voice_server({"--join-order", "stream-first", "--join-gap-ms", "2000"});
    run_coro([&]() -> asio::awaitable<void> {
        Recorder events;
        auto connection_executor = co_await asio::this_coro::executor;
        auto connection = Connection::create(connection_executor, events.source(), address_of(server),
                                             short_bounds());
        // The stream comes at once, the answer after 2 s: the join gives up on the answer first.
        auto joined = co_await join(connection, "room");
        EXPECT_FALSE(joined.ok());
        // Closing the unclaimed stream makes the server's peer leave.
        auto left = co_await server_line(server, "PEER-LEFT");
        EXPECT_TRUE(left.has_value());
        EXPECT_EQ(connection.status().kind, ConnectionStatus::Kind::Connected);
        co_await connection.close();
    });
}

// A peer on a thread of its own floods the room with voice; the other peer's RPCs still come through while the
// flood goes on.
TEST(ConnectionTest, AVoiceFloodDoesNotHoldBackTheRoomsRpcs) {
    auto server = voice_server({"--datagram-log", "none"});
    struct Flooder {
        std::mutex mutex;
        std::optional<protocol::RoomUpdate::Joined> joined;
        std::atomic<bool> send_message{false};
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> sent{0};
    } flooder;
    asio::io_context b_io;
    asio::co_spawn(
        b_io,
        [&]() -> asio::awaitable<void> {
            Recorder events;
            auto b_executor = co_await asio::this_coro::executor;
            auto b = Connection::create(b_executor, events.source(), address_of(server));
            auto joined = co_await join(b, "room-1");
            if (!joined.ok()) co_return;
            RpcStream stream = std::move(*joined);
            auto updates = co_await next_room_updates(stream);
            if (updates.empty()) co_return;
            const auto self = std::get<protocol::RoomUpdate::Joined>(updates[0].value);
            {
                std::lock_guard lock(flooder.mutex);
                flooder.joined = self;
            }
            const Bytes datagram = voice_datagram(self.media_ids, std::string(100, 'v'));
            bool messaged = false;
            asio::steady_timer pause(co_await asio::this_coro::executor);
            while (!flooder.stop) {
                for (int i = 0; i < 64; ++i) b.send_datagram(datagram);
                flooder.sent += 64;
                if (flooder.send_message && !messaged) {
                    protocol::SendMessage message;
                    message.message = BytesMut{'o', 'k'};
                    (void)stream.sender.send(*protocol::msgpack::encode_rpc(std::nullopt, message));
                    messaged = true;
                }
                pause.expires_after(1ms);
                co_await pause.async_wait(asio::use_awaitable);
            }
            co_await b.close();
        },
        asio::detached);
    std::thread b_thread([&] { b_io.run(); });

    // Outlives the test's coroutine: datagrams already received may still be routed while A closes.
    std::atomic<std::uint64_t> routed{0};
    run_coro([&]() -> asio::awaitable<void> {
        auto sink = std::make_shared<vask::client_lib::DownstreamSink>([&](DownstreamEvent) { ++routed; });
        auto source = [sink] { return sink; };  // named: see the note on lambda temporaries in join_handle.h
        auto ex = co_await asio::this_coro::executor;
        auto a = Connection::create(ex, source, address_of(server));
        EXPECT_TRUE(co_await eventually([&] {
            std::lock_guard lock(flooder.mutex);
            return flooder.joined.has_value();
        }));
        auto joined = co_await join(a, "room-1");
        EXPECT_TRUE(joined.ok());
        if (!joined.ok()) co_return;
        RpcStream stream = std::move(*joined);
        auto room = make_room(1);
        {
            std::lock_guard lock(flooder.mutex);
            for (auto id : flooder.joined->media_ids) {
                a.insert_media_source(id, room.downgrade(), flooder.joined->own_peer_id);
            }
        }
        // The flood reaches A; then the flooding peer sends a message, which arrives while the flood goes on.
        EXPECT_TRUE(co_await eventually([&] { return routed > 2000; }, 60s));
        flooder.send_message = true;
        std::optional<Frame> message;
        while ((message = co_await next_frame(stream)) && message->method != "MessageReceived") {
        }
        EXPECT_TRUE(message.has_value());
        const std::uint64_t at_message = routed;
        EXPECT_TRUE(co_await eventually([&] { return routed > at_message + 500; }, 60s));
        flooder.stop = true;
        co_await a.close();
    }, std::chrono::seconds(120));
    flooder.stop = true;
    b_thread.join();
}

}  // namespace
