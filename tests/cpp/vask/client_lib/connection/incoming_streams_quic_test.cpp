// Streams the server opens, taken by id the way joins take them: the session layer sorts the streams, the
// dispatcher files the session streams in the table, and claims wait there. Claims made before the streams exist,
// two claims for one id, streams that come as no session stream (never filed), and the end of the connection.
#include <gtest/gtest.h>

#include <sstream>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "tests/cpp/support/session_harness.h"
#include "vask/client_lib/connection/incoming_streams.h"
#include "vask/common/session/client_path.h"
#include "vask/common/session/request.h"
#include "vask/common/session/uni_streams.h"

namespace {

using namespace std::chrono_literals;
using h3_test::Harness;
using vask::client_lib::IncomingStream;
using vask::client_lib::IncomingStreams;
using vask::client_lib::JoinError;
using vask::common::Bytes;
using vask::common::quic::Connection;
namespace session = vask::common::session;
using Taken = vask::common::Result<IncomingStream, JoinError>;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

TEST(IncomingStreamsOverQuic, ClaimsByIdMeetTheSessionStreamsTheServerOpens) {
    Harness h;
    Connection conn;
    std::shared_ptr<IncomingStreams> table;
    std::vector<std::optional<Taken>> claims(3);
    Bytes after_signal;
    std::size_t filed_after = 1;
    bool dispatch_ended = false;
    h.run([&]() -> asio::awaitable<void> {
        conn = co_await h.connect();
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, session::uni_streams::run_control(conn), asio::detached);
        table = std::make_shared<IncomingStreams>(ex, 60s);
        asio::co_spawn(ex, vask::client_lib::worker::dispatch_incoming_streams(conn, table),
                       [&](std::exception_ptr) { dispatch_ended = true; });
        auto claim = [&](std::size_t slot, std::uint64_t id, std::chrono::milliseconds limit) {
            asio::co_spawn(
                ex, [&, slot, id, limit]() -> asio::awaitable<void> { claims[slot] = co_await table->take(id, limit); },
                asio::detached);
        };
        // The server opens its streams once it has the session request; the claims are in place before. Its
        // bidirectional streams get the ids 1, 5, 9, ...: 1 carries another session's signal, 21 is the session's
        // and the last one opened.
        claim(0, 21, 10s);
        claim(1, 21, 10s);
        auto path = session::client_path("https://server.test/push-streams", "0.0.1", "client-1");
        auto opened = co_await session::request::open_session(conn, *path);
        EXPECT_TRUE(opened.ok());
        while (!claims[0]) co_await sleep_for(5ms);
        if (claims[0]->ok()) {
            auto data = co_await (*claims[0])->recv.read_exact(12);
            EXPECT_TRUE(data.ok());
            if (data.ok()) after_signal = *data;
        }
        // The stream with another session's signal came before 21 and was refused: a claim for it runs out.
        claim(2, 1, 300ms);
        while (!claims[2]) co_await sleep_for(5ms);
        filed_after = table->arrived_count();
        // The end of the connection ends the dispatcher.
        conn.close(0, "bye");
        for (int i = 0; i < 400 && !dispatch_ended; ++i) co_await sleep_for(5ms);
    });
    auto ids = h.line("PUSH-STREAMS");
    ASSERT_TRUE(ids);
    std::istringstream in(ids->substr(std::string("PUSH-STREAMS ").size()));
    std::uint64_t wrong, request, cut, bad, data, good;
    in >> wrong >> request >> cut >> bad >> data >> good;
    ASSERT_EQ(wrong, 1u);
    ASSERT_EQ(good, 21u);

    ASSERT_TRUE(claims[0] && claims[0]->ok());
    EXPECT_EQ((*claims[0])->id, 21u);
    EXPECT_EQ((*claims[0])->recv.id(), 21u);
    EXPECT_EQ(after_signal, Bytes::copy_from("after-signal"));
    ASSERT_TRUE(claims[1] && !claims[1]->ok());
    EXPECT_EQ(claims[1]->error().kind, JoinError::Kind::Message);
    EXPECT_EQ(claims[1]->error().text(), "stream is already being awaited");
    ASSERT_TRUE(claims[2] && !claims[2]->ok());
    EXPECT_EQ(claims[2]->error().text(), "room stream 1 did not arrive within 300 ms");
    EXPECT_EQ(filed_after, 0u);  // none of the streams that are no session stream was filed
    EXPECT_TRUE(dispatch_ended);
}

}  // namespace
