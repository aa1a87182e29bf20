// Runs one test coroutine on a fresh io_context, with a time limit, and lets the connections it leaves behind
// finish closing.
#pragma once

#include <chrono>
#include <exception>
#include <functional>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace kavo_test {

inline void run_coro(const std::function<asio::awaitable<void>()>& body,
                     std::chrono::seconds limit = std::chrono::seconds(30)) {
    asio::io_context io;
    bool done = false;
    std::exception_ptr error;
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
        done = true;
        error = e;
    });
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        io.run_for(std::chrono::milliseconds(100));
        if (io.stopped()) io.restart();
    }
    ASSERT_TRUE(done) << "test coroutine did not finish in time";
    // Closing periods are short on loopback; give them a bounded time.
    io.restart();
    io.run_for(std::chrono::seconds(2));
    if (error) std::rethrow_exception(error);
}

}  // namespace kavo_test
