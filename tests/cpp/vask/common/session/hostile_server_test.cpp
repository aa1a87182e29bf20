// A server that breaks the rules on purpose: it never answers the session request, opens streams that stay
// silent, or floods the client with unidirectional streams. Each case shows that the client neither hangs nor
// keeps what the server makes it hold.
#include <gtest/gtest.h>

#include <iostream>

#include <asio/this_coro.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "tests/cpp/support/session_harness.h"
#include "vask/common/net/h3/error_code.h"
#include "vask/common/net/quic/testing.h"
#include "vask/common/session/request.h"
#include "vask/common/session/session_streams.h"
#include "vask/common/session/uni_streams.h"

namespace vask::common::session {
namespace {

using h3_test::Harness;
using quic::Connection;
using namespace std::chrono_literals;

std::string session_path(const std::string& scenario) {
    auto path = client_path("https://server.test/" + scenario, "0.0.1", "client-1");
    EXPECT_TRUE(path.ok());
    return path.ok() ? *path : "/";
}

// Connects, starts the control task with these limits and performs the session request for the scenario.
asio::awaitable<Result<std::pair<std::uint64_t, quic::SendStream>, SetupError>> start(
    Harness& h, const std::string& scenario, Connection& conn, uni_streams::Limits limits = {},
    std::chrono::milliseconds answer_limit = request::default_answer_limit) {
    conn = co_await h.connect();
    asio::co_spawn(co_await asio::this_coro::executor, uni_streams::run_control(conn, limits), asio::detached);
    co_return co_await request::open_session(conn, session_path(scenario), {}, answer_limit);
}

std::uint64_t last_number(const std::string& line) { return std::stoull(line.substr(line.rfind(' ') + 1)); }

TEST(HostileServer, AnUnansweredSessionRequestFailsAtItsLimit) {
    Harness h;
    Connection conn;
    h.run([&]() -> asio::awaitable<void> {
        auto session = co_await start(h, "no-answer", conn, {}, 300ms);
        EXPECT_FALSE(session.ok());
        if (session.ok()) co_return;
        EXPECT_EQ(session.error().kind(), SetupError::Kind::WebTransport);
        EXPECT_EQ(session.error().session_error().kind(), SessionError::Kind::Connection);
        EXPECT_EQ(session.error().text(), "timed out");
    });
    // The connection itself is left to the caller.
    EXPECT_FALSE(conn.close_reason());
}

TEST(HostileServer, ASilentServerStreamHoldsUpNoSessionStreamBehindIt) {
    Harness h;
    std::optional<SessionStreams> streams;
    std::optional<std::pair<quic::SendStream, quic::RecvStream>> taken;
    Bytes after_signal;
    h.run([&]() -> asio::awaitable<void> {
        Connection conn;
        auto session = co_await start(h, "silent-push", conn);
        EXPECT_TRUE(session.ok());
        // The silent stream's limit lies far beyond this test's: only sorting several at a time gets past it.
        streams.emplace(co_await asio::this_coro::executor, conn, request::session_id, 600s);
        taken = co_await streams->next();
        EXPECT_TRUE(taken);
        if (!taken) co_return;
        auto data = co_await taken->second.read_exact(12);
        EXPECT_TRUE(data.ok());
        if (data.ok()) after_signal = *data;
    });
    auto ids = h.line("SILENT-PUSH");
    ASSERT_TRUE(ids);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->second.id(), last_number(*ids));
    EXPECT_EQ(after_signal, Bytes::copy_from("after-signal"));
    EXPECT_EQ(streams->sorting(), 1u);  // the silent one, still waiting for its first frame
    streams->stop();
}

TEST(HostileServer, ASilentServerStreamIsStoppedAtItsLimit) {
    Harness h;
    Connection conn;
    std::optional<SessionStreams> streams;
    h.run([&]() -> asio::awaitable<void> {
        auto session = co_await start(h, "silent-push", conn);
        EXPECT_TRUE(session.ok());
        streams.emplace(co_await asio::this_coro::executor, conn, request::session_id, 300ms);
        auto taken = co_await streams->next();
        EXPECT_TRUE(taken);
    });
    auto ids = h.line("SILENT-PUSH");
    ASSERT_TRUE(ids);
    const std::string silent = ids->substr(ids->find(' ') + 1, ids->rfind(' ') - ids->find(' ') - 1);
    auto stop = h.line("STOP-SENDING " + silent + " ");
    ASSERT_TRUE(stop);
    EXPECT_EQ(last_number(*stop), h3::error_code::request_incomplete);
    EXPECT_EQ(streams->sorting(), 0u);
    EXPECT_FALSE(conn.close_reason());
}

TEST(HostileServer, ASilentUnidirectionalStreamHoldsUpNeitherTheControlStreamNorItsPlace) {
    // The server's first unidirectional stream sends only the first byte of an 8-byte stream type; its control
    // stream comes behind it.
    {
        // The control stream is still read: its SETTINGS lack datagrams, which the client refuses.
        Harness h;
        Connection conn;
        h.run([&]() -> asio::awaitable<void> {
            (void)co_await start(h, "silent-type-no-datagram", conn, uni_streams::Limits{600s});
        });
        auto end = h.line("TERMINATED");
        ASSERT_TRUE(end);
        EXPECT_EQ(*end, "TERMINATED 266 datagrams must be enabled");
    }
    {
        // Past its limit the silent stream is stopped like one whose type cannot be read; the connection lives.
        Harness h;
        Connection conn;
        h.run([&]() -> asio::awaitable<void> {
            auto session = co_await start(h, "silent-type", conn, uni_streams::Limits{300ms});
            EXPECT_TRUE(session.ok());
        });
        auto silent = h.line("SILENT-UNI");
        ASSERT_TRUE(silent);
        auto stop = h.line("STOP-SENDING " + std::to_string(last_number(*silent)) + " ");
        ASSERT_TRUE(stop);
        EXPECT_EQ(last_number(*stop), h3::error_code::stream_creation_error);
        h.settle();
        EXPECT_FALSE(conn.close_reason());
    }
}

TEST(HostileServer, AFloodOfUnidirectionalStreamsEndsAtTheCapWithTheTransportFlat) {
    constexpr std::uint64_t cap = 200;
    Harness h;
    Connection conn;
    std::size_t baseline = 0;
    h.run([&]() -> asio::awaitable<void> {
        auto session = co_await start(h, "uni-flood", conn, uni_streams::Limits{10s, cap});
        EXPECT_TRUE(session.ok());
        baseline = quic::test_hooks::Access::library_bytes(conn);
    });
    auto flood = h.line("UNI-FLOOD");
    ASSERT_TRUE(flood);
    EXPECT_GT(last_number(*flood), 2 * cap);
    auto end = h.line("TERMINATED", 30s);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, "TERMINATED 263 too many unidirectional streams");
    // The transport holds no stream of the flood; ngtcp2 0.12 keeps a little of each one until the connection
    // goes, which the cap bounds.
    auto held = quic::test_hooks::Access::held_streams(conn);
    EXPECT_EQ(held.unaccepted_uni, 0u);
    EXPECT_LE(held.known, 4u);
    const std::size_t grown = quic::test_hooks::Access::library_bytes(conn) - baseline;
    EXPECT_LT(grown, cap * 1024);  // about 220 bytes a stream were measured
    std::cout << "server opened " << last_number(*flood) << " unidirectional streams; the transport holds "
              << held.known << " streams and the library grew by " << grown << " bytes\n";
}

}  // namespace
}  // namespace vask::common::session
