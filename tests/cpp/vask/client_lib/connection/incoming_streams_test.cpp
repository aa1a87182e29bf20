// The table of server-opened streams: a claim before and after the stream arrives, two claims of one id, a second
// stream under a kept id, the bounds of both waits, and the table closing under waiting claims.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "tests/cpp/vask/client_lib/harness.h"
#include "vask/client_lib/connection/incoming_streams.h"

namespace {

using namespace kavo_test;
using vask::client_lib::IncomingStream;
using vask::client_lib::IncomingStreams;
using vask::client_lib::JoinError;
using vask::common::rpc::IoError;

IncomingStream stream(std::uint64_t id) { return IncomingStream{id, {}, {}}; }

TEST(IncomingStreamsTest, ClaimsMeetTheirStreamsInEitherOrder) {
    run_coro([&]() -> asio::awaitable<void> {
        auto table = std::make_shared<IncomingStreams>(co_await asio::this_coro::executor, 60s);
        // Arrived first: taken at once.
        table->deliver(stream(1));
        EXPECT_EQ(table->arrived_count(), 1u);
        auto early = co_await table->take(1, 60s);
        EXPECT_TRUE(early.ok() && early->id == 1);
        EXPECT_EQ(table->arrived_count(), 0u);

        // Claimed first: handed over on arrival. A second claim of the same id fails and leaves the first.
        auto ex = co_await asio::this_coro::executor;
        std::optional<vask::common::Result<IncomingStream, JoinError>> first;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> { first.emplace(co_await table->take(5, 60s)); },
                       asio::detached);
        EXPECT_TRUE(co_await eventually([&] { return table->awaited_count() == 1; }));
        auto second = co_await table->take(5, 60s);
        EXPECT_FALSE(second.ok());
        if (!second.ok()) {
            EXPECT_EQ(second.error().kind, JoinError::Kind::Message);
            EXPECT_EQ(second.error().text(), "stream is already being awaited");
        }
        table->deliver(stream(5));
        EXPECT_TRUE(co_await eventually([&] { return first.has_value(); }));
        EXPECT_TRUE(first && first->ok() && (*first)->id == 5);
        EXPECT_EQ(table->awaited_count() + table->arrived_count(), 0u);

        // A second stream under the id of a kept one is dropped; the kept one stays claimable.
        table->deliver(stream(9));
        table->deliver(stream(9));
        EXPECT_EQ(table->arrived_count(), 1u);
        EXPECT_TRUE((co_await table->take(9, 60s)).ok());
    });
}

TEST(IncomingStreamsTest, BothWaitsAreBounded) {
    run_coro([&]() -> asio::awaitable<void> {
        auto table = std::make_shared<IncomingStreams>(co_await asio::this_coro::executor, 100ms);
        // A stream nobody claims is closed and forgotten.
        table->deliver(stream(1));
        EXPECT_TRUE(co_await eventually([&] { return table->arrived_count() == 0; }));

        // A claim whose stream does not come fails and leaves the table; the stream, coming later, is closed on
        // arrival (its place is free for the next room at once).
        auto claim = co_await table->take(5, 100ms);
        EXPECT_FALSE(claim.ok());
        if (!claim.ok()) {
            EXPECT_EQ(claim.error().kind, JoinError::Kind::Io);
            EXPECT_EQ(claim.error().text(), "room stream 5 did not arrive within 100 ms");
        }
        EXPECT_EQ(table->awaited_count(), 0u);
        table->deliver(stream(5));
        EXPECT_EQ(table->arrived_count(), 0u);
        table->deliver(stream(9));  // others are kept as before
        EXPECT_EQ(table->arrived_count(), 1u);
    });
}

TEST(IncomingStreamsTest, ClosingFailsWaitingClaimsWithTheReason) {
    run_coro([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto table = std::make_shared<IncomingStreams>(ex, 60s);
        table->deliver(stream(1));
        std::optional<vask::common::Result<IncomingStream, JoinError>> waiting;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> { waiting.emplace(co_await table->take(5, 60s)); },
                       asio::detached);
        EXPECT_TRUE(co_await eventually([&] { return table->awaited_count() == 1; }));

        table->close(IoError::with(IoError::Kind::ConnectionReset, "closed by peer: application error 3"));
        EXPECT_TRUE(co_await eventually([&] { return waiting.has_value(); }));
        EXPECT_TRUE(waiting && !waiting->ok() && waiting->error().text() == "closed by peer: application error 3");
        EXPECT_EQ(table->arrived_count(), 0u);  // kept streams closed
        // Later claims and streams are refused.
        auto late = co_await table->take(1, 60s);
        EXPECT_TRUE(!late.ok() && late.error().text() == "closed by peer: application error 3");
        table->deliver(stream(13));
        EXPECT_EQ(table->arrived_count(), 0u);
    });
}

}  // namespace
