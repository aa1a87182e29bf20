// What the connection tests share: the voice test server as a subprocess, a log sink that keeps every line, and
// waiting for a condition on the test's own io_context. The sink that records what reaches it and the rooms made
// for routing stand in room_harness.h, so that tests without rooms do not compile the room handle.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tests/cpp/support/run_coro.h"
#include "tests/cpp/support/test_server.h"
#include "vask/client_lib/connection/server_address.h"
#include "vask/common/log.h"

namespace kavo_test {

using namespace std::chrono_literals;

// The voice test server (tests/fixtures/voice_server.py) with extra options.
inline TestServer voice_server(std::vector<std::string> options = {}) {
    return TestServer("127.0.0.1", {"h3"}, "tests/fixtures/voice_server.py", std::move(options));
}

inline vask::client_lib::ServerAddress address_of(const TestServer& server) {
    return {"https://127.0.0.1:" + std::to_string(server.port()) + "/", "127.0.0.1", server.port()};
}

// Every log line, for tests that look at what was (not) logged.
class LogCapture : public vask::common::log::Sink {
public:
    struct Line {
        vask::common::log::Level level;
        std::string target;
        std::string message;
    };
    static std::shared_ptr<LogCapture> install() {
        auto capture = std::make_shared<LogCapture>();
        vask::common::log::set_sink(capture);
        return capture;
    }
    ~LogCapture() override = default;
    vask::common::log::Level min_level() const override { return vask::common::log::Level::Trace; }
    void write(vask::common::log::Level level, std::string_view target, std::string_view message) override {
        std::lock_guard lock(mutex_);
        lines_.push_back({level, std::string(target), std::string(message)});
    }
    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::size_t count(vask::common::log::Level level, std::string_view text) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& l : lines_) n += (l.level == level && l.message.find(text) != std::string::npos) ? 1 : 0;
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

struct LogGuard {
    std::shared_ptr<LogCapture> capture = LogCapture::install();
    ~LogGuard() { vask::common::log::set_sink(nullptr); }
};

// Waits until `done` holds, checking every 5 ms; false when `limit` passes first.
inline asio::awaitable<bool> eventually(std::function<bool()> done, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return true;
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Waits for the server's next line starting with `prefix` while the test's io_context keeps running.
inline asio::awaitable<std::optional<std::string>> server_line(TestServer& server, std::string prefix,
                                                               std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // A few milliseconds, so that the wait reads what the pipe holds (it rounds down to whole milliseconds).
        if (auto line = server.wait_line(prefix, 3ms)) co_return line;
        if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
        co_await sleep_for(2ms);
    }
}

}  // namespace kavo_test
