// Inputs that the QUIC library would trip over (its assertions stay on in the system's build, so any input that
// reaches one aborts the process): each is handled at our edge, and the connection goes on.
#include <gtest/gtest.h>

#include <string>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/address.hpp>

#include "tests/cpp/support/run_coro.h"
#include "tests/cpp/support/test_config.h"
#include "tests/cpp/support/test_server.h"
#include "vask/common/net/quic/connect.h"
#include "vask/common/net/quic/connection.h"

using namespace vask::common;
using namespace vask::common::quic;
using kavo_test::client_config;
using kavo_test::run_coro;
using kavo_test::TestServer;
using udp = asio::ip::udp;

namespace {

constexpr std::uint64_t kLargestCode = (std::uint64_t{1} << 62) - 1;

asio::awaitable<Connection> connect_to(const udp::endpoint& server) {
    auto r = co_await connect_attempt("localhost", server, 0, client_config());
    if (!r) throw std::runtime_error("connect failed: " + r.error().text());
    co_return std::move(*r);
}

asio::awaitable<Bytes> read_all(RecvStream& recv) {
    BytesMut out;
    for (;;) {
        auto r = co_await recv.read(16384);
        if (!r || !r->has_value()) break;
        out.insert(out.end(), (*r)->begin(), (*r)->end());
    }
    co_return Bytes(std::move(out));
}

// Sends `text` on a new stream and reads the server's echo of it.
asio::awaitable<Bytes> read_all_of_echo(Connection& conn, const std::string& text) {
    auto bi = co_await conn.open_bi();
    if (!bi) co_return Bytes();
    (void)co_await bi->first.write(Bytes::copy_from(text));
    (void)bi->first.finish();
    co_return co_await read_all(bi->second);
}

}  // namespace

TEST(QuicLibraryGuards, EmptyDatagramGoesOutAndLaterOnesFollow) {
    // A DATAGRAM frame may be empty: the server echoes it as such, and the next one arrives too.
    TestServer server;
    run_coro([&]() -> asio::awaitable<void> {
        Connection conn = co_await connect_to(server.address());
        EXPECT_TRUE(conn.send_datagram(Bytes()).ok());
        EXPECT_TRUE(conn.send_datagram(Bytes::copy_from("after the empty one")).ok());
        auto first = co_await conn.read_datagram();
        auto second = co_await conn.read_datagram();
        EXPECT_TRUE(first.ok() && second.ok());
        if (first && second) {
            EXPECT_EQ(first->size(), 0u);
            EXPECT_EQ(*second, Bytes::copy_from("after the empty one"));
        }
        // Empty datagrams between others, queued together and so packed into shared packets.
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE(conn.send_datagram(Bytes()).ok());
            EXPECT_TRUE(conn.send_datagram(Bytes::copy_from("d" + std::to_string(i))).ok());
        }
        int empty = 0, full = 0;
        while (empty + full < 10) {
            auto d = co_await conn.read_datagram();
            if (!d) break;
            ++(d->empty() ? empty : full);
        }
        EXPECT_EQ(empty, 5);
        EXPECT_EQ(full, 5);
        EXPECT_FALSE(conn.close_reason().has_value());
        conn.close(0, "bye");
    });
}

TEST(QuicLibraryGuards, ErrorCodesBeyondTheWireRangeTravelAsTheLargestCode) {
    // Application error codes are QUIC integers (below 2^62): larger ones go out as the largest one.
    TestServer server;
    std::uint64_t reset_id = 0, stopped_id = 0;
    run_coro([&]() -> asio::awaitable<void> {
        Connection conn = co_await connect_to(server.address());
        auto reset = co_await conn.open_bi();
        auto stopped = co_await conn.open_bi();
        EXPECT_TRUE(reset.ok() && stopped.ok());
        if (!reset || !stopped) co_return;
        reset_id = reset->first.id();
        stopped_id = stopped->first.id();
        EXPECT_TRUE((co_await reset->first.write(Bytes::copy_from("to be reset"))).ok());
        EXPECT_TRUE(reset->first.reset(std::uint64_t{1} << 62).ok());
        EXPECT_TRUE((co_await stopped->first.write(Bytes::copy_from("to be stopped"))).ok());
        EXPECT_TRUE(stopped->second.stop(~std::uint64_t{0}).ok());
        // The connection carries on.
        Bytes back = co_await read_all_of_echo(conn, "still fine");
        EXPECT_EQ(back, Bytes::copy_from("still fine"));
        EXPECT_FALSE(conn.close_reason().has_value());
        conn.close(~std::uint64_t{0}, "code out of range");
        (void)co_await conn.closed();
    });
    const std::string largest = std::to_string(kLargestCode);
    EXPECT_EQ(server.wait_line("STREAM-RESET", std::chrono::seconds(5)).value_or(""),
              "STREAM-RESET " + std::to_string(reset_id) + " " + largest);
    EXPECT_EQ(server.wait_line("STOP-SENDING", std::chrono::seconds(5)).value_or(""),
              "STOP-SENDING " + std::to_string(stopped_id) + " " + largest);
    EXPECT_EQ(server.wait_line("TERMINATED", std::chrono::seconds(5)).value_or(""),
              "TERMINATED " + largest + " code out of range");
}

TEST(QuicLibraryGuards, OverlongCloseReasonIsCutToFitOnePacket) {
    TestServer server;
    const std::string reason = std::string(3000, 'r') + "end";
    run_coro([&]() -> asio::awaitable<void> {
        Connection conn = co_await connect_to(server.address());
        conn.close(9, reason);
        (void)co_await conn.closed();
    });
    auto line = server.wait_line("TERMINATED", std::chrono::seconds(5));
    ASSERT_TRUE(line);
    const std::string prefix = "TERMINATED 9 ";
    ASSERT_EQ(line->rfind(prefix, 0), 0u) << *line;
    const std::string seen = line->substr(prefix.size());
    EXPECT_GE(seen.size(), 500u);
    EXPECT_LT(seen.size(), reason.size());
    EXPECT_EQ(reason.rfind(seen, 0), 0u);  // a prefix of what was asked for
}

TEST(QuicLibraryGuards, EmptyUdpDatagramFromThePeerIsIgnored) {
    // A "server" that is a bare UDP socket: it answers the client's Initial with an empty UDP datagram. The
    // handshake goes on (and, nothing else coming, times out).
    run_coro([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        udp::socket peer(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        ClientConfig config = client_config();
        config.transport.handshake_timeout = std::chrono::milliseconds(400);
        auto endpoint = Endpoint::client(ex, udp::endpoint(udp::v4(), 0));
        EXPECT_TRUE(endpoint.ok());
        if (!endpoint) co_return;
        auto connecting = endpoint->connect(config, peer.local_endpoint(), "localhost");
        EXPECT_TRUE(connecting.ok());
        if (!connecting) co_return;
        std::array<std::uint8_t, 2048> buf{};
        udp::endpoint client;
        co_await peer.async_receive_from(asio::buffer(buf), client, asio::use_awaitable);
        for (int i = 0; i < 3; ++i) peer.send_to(asio::buffer(buf.data(), 0), client);
        auto result = co_await connecting->handshake();
        EXPECT_FALSE(result.ok());
        if (!result) {
            EXPECT_EQ(result.error().kind, ConnectionError::Kind::TimedOut) << result.error().debug();
        }
    });
}
