// Runs client coroutines against the HTTP/3-style test server (tests/fixtures/h3_server.py) on one io_context,
// pumping it while the test waits for the server's event lines.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/cpp/support/test_server.h"
#include "vask/common/net/h3/client_config.h"
#include "vask/common/net/quic/connect.h"

namespace h3_test {

class Harness {
public:
    Harness() : server_("127.0.0.1", {"h3"}, "tests/fixtures/h3_server.py") {}
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // Closes every connection the test made and lets the tasks that serve them (which end with their connection)
    // run to their end, so that nothing is left waiting when the io_context goes.
    ~Harness() {
        for (auto& c : connections_) c.close(0, "test over");
        settle(std::chrono::milliseconds(300));
        connections_.clear();
        settle(std::chrono::milliseconds(50));
    }

    kavo_test::TestServer& server() { return server_; }
    asio::io_context& io() { return io_; }

    // Runs the coroutine until it finishes (or the limit passes), rethrowing what it threw.
    void run(const std::function<asio::awaitable<void>()>& body,
             std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        bool done = false;
        std::exception_ptr error;
        asio::co_spawn(io_, body(), [&](std::exception_ptr e) {
            done = true;
            error = e;
        });
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done && std::chrono::steady_clock::now() < deadline) pump();
        ASSERT_TRUE(done) << "client coroutine did not finish in time";
        if (error) std::rethrow_exception(error);
    }

    // Waits for the server's next line with this prefix, running the client meanwhile.
    std::optional<std::string> line(const std::string& prefix,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto l = server_.wait_line(prefix, std::chrono::milliseconds(2))) return l;
            pump();
        }
        return std::nullopt;
    }

    // Runs the client for a while (lets detached tasks and closes proceed).
    void settle(std::chrono::milliseconds d = std::chrono::milliseconds(200)) {
        auto deadline = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < deadline) pump();
    }

    asio::awaitable<vask::common::quic::Connection> connect() {
        auto r = co_await vask::common::quic::connect_attempt("localhost", server_.address(), 0,
                                                              vask::common::h3::client_config());
        if (!r) throw std::runtime_error("connect failed: " + r.error().text());
        connections_.push_back(*r);
        co_return std::move(*r);
    }

private:
    void pump() {
        io_.run_for(std::chrono::milliseconds(5));
        if (io_.stopped()) io_.restart();
    }

    kavo_test::TestServer server_;
    asio::io_context io_;
    std::vector<vask::common::quic::Connection> connections_;
};

}  // namespace h3_test
