// What the pool tests share: a sink that records every event with its room and, for status notifications, the
// status and message; the voice test server and the test gateway as subprocesses with JSON event lines; tokens
// that point at them; and a guard that fails a test whose call does not return.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "tests/cpp/vask/client_lib/rooms_util.h"
#include "tests/cpp/support/test_server.h"
#include "vask/client_lib/downstream.h"
#include "vask/client_lib/pool/pool.h"
#include "vask/common/log.h"
#include "vask/common/protocol/bodies.h"
#include "vask/common/protocol/msgpack.h"
#include "vask/common/rpc/frame/reader.h"

namespace kavo_test {

// With KAVO_TEST_LOG set, every log line goes to stderr with the time since the start (for looking into a test).
class StderrLog : public vask::common::log::Sink {
public:
    vask::common::log::Level min_level() const override { return vask::common::log::Level::Trace; }
    void write(vask::common::log::Level level, std::string_view target, std::string_view message) override {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
        std::fprintf(stderr, "%8lld %s %.*s: %.*s\n", static_cast<long long>(ms.count()),
                     vask::common::log::level_name(level), static_cast<int>(target.size()), target.data(),
                     static_cast<int>(message.size()), message.data());
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

inline const bool stderr_log_installed = [] {
    if (std::getenv("KAVO_TEST_LOG") != nullptr) vask::common::log::set_sink(std::make_shared<StderrLog>());
    return true;
}();

using namespace std::chrono_literals;
using RoomStatus = vask::common::protocol::RoomStatus;

struct SeenEvent {
    enum class Kind { Status, Rpc, Datagram };
    Kind kind = Kind::Rpc;
    std::uint64_t room = 0;
    std::string method;                  // Rpc (and "RoomStatusChanged" for Status)
    std::optional<RoomStatus> status;    // Status
    std::optional<std::string> message;  // Status
    vask::common::Bytes frame;           // Rpc, Status: the frame; Datagram: the data
    std::uint16_t media_id = 0;          // Datagram
    std::uint64_t peer_id = 0;           // Datagram
};

// Records every event the pool delivers (pool thread) for the test's thread to look at.
class EventLog {
public:
    std::shared_ptr<vask::client_lib::DownstreamSink> sink() {
        return std::make_shared<vask::client_lib::DownstreamSink>(
            [this](vask::client_lib::DownstreamEvent e) { record(std::move(e)); });
    }

    std::vector<SeenEvent> of(std::uint64_t room) const {
        std::lock_guard lock(mutex_);
        std::vector<SeenEvent> out;
        for (const auto& e : events_) {
            if (e.room == room) out.push_back(e);
        }
        return out;
    }
    // The room's status notifications as (status, message) pairs, in order.
    std::vector<std::pair<RoomStatus, std::optional<std::string>>> statuses(std::uint64_t room) const {
        std::vector<std::pair<RoomStatus, std::optional<std::string>>> out;
        for (const auto& e : of(room)) {
            if (e.kind == SeenEvent::Kind::Status) out.emplace_back(*e.status, e.message);
        }
        return out;
    }
    // "Joining(why), Joined, ..." for failure messages.
    std::string describe(std::uint64_t room) const {
        std::string out;
        for (const auto& [status, message] : statuses(room)) {
            if (!out.empty()) out += ", ";
            out += std::string(vask::common::protocol::room_status_name(status));
            if (message) out += "(" + *message + ")";
        }
        return out;
    }
    std::size_t count(std::uint64_t room, SeenEvent::Kind kind) const {
        std::size_t n = 0;
        for (const auto& e : of(room)) n += e.kind == kind ? 1 : 0;
        return n;
    }
    bool has_status(std::uint64_t room, RoomStatus status) const {
        for (const auto& s : statuses(room)) {
            if (s.first == status) return true;
        }
        return false;
    }
    std::size_t count_status(std::uint64_t room, RoomStatus status) const {
        std::size_t n = 0;
        for (const auto& s : statuses(room)) n += s.first == status ? 1 : 0;
        return n;
    }

    // Waits (at most `limit`) until `done` holds for the events seen so far.
    bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(mutex_);
        for (;;) {
            lock.unlock();
            const bool ok = done();
            lock.lock();
            if (ok) return true;
            if (cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + 20ms)) ==
                    std::cv_status::timeout &&
                std::chrono::steady_clock::now() >= deadline) {
                lock.unlock();
                return done();
            }
        }
    }
    bool wait_status(std::uint64_t room, RoomStatus status, std::size_t nth = 1, std::chrono::milliseconds limit = 20s) {
        return wait([&] { return count_status(room, status) >= nth; }, limit);
    }

private:
    void record(vask::client_lib::DownstreamEvent event) {
        SeenEvent seen;
        if (auto* rpc = std::get_if<vask::client_lib::DownstreamEvent::Rpc>(&event.value)) {
            seen.room = rpc->room.id();
            seen.frame = rpc->frame;
            auto message = vask::common::rpc::frame::decode_message(rpc->frame.span());
            if (message.ok() && message->request()) {
                seen.method = std::string(message->request()->method);
                if (seen.method == "RoomStatusChanged") {
                    auto body = vask::common::protocol::RoomStatusChanged::decode(message->request()->params);
                    if (body.ok()) {
                        seen.kind = SeenEvent::Kind::Status;
                        seen.status = body->status;
                        seen.message = body->message;
                    }
                }
            }
        } else {
            auto& d = std::get<vask::client_lib::DownstreamEvent::Datagram>(event.value);
            seen.kind = SeenEvent::Kind::Datagram;
            seen.room = d.room.id();
            seen.frame = d.data;
            seen.media_id = d.media_id;
            seen.peer_id = d.peer_id;
        }
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(seen));
        }
        cv_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<SeenEvent> events_;
};

// A test server whose event lines carry JSON after their name.
class Fixture {
public:
    Fixture(const std::string& script, std::vector<std::string> args)
        : server_(std::make_unique<TestServer>("127.0.0.1", std::vector<std::string>{"h3"}, script, std::move(args))) {}

    TestServer& server() { return *server_; }
    std::uint16_t port() const { return server_->port(); }

    // The JSON of the next line "<name> {...}" (earlier lines of other names are kept).
    std::optional<nlohmann::json> wait_json(const std::string& name, std::chrono::milliseconds limit = 20s) {
        auto line = server_->wait_line(name + " ", limit);
        if (!line) return std::nullopt;
        return nlohmann::json::parse(line->substr(name.size() + 1));
    }
    // How many lines starting with `prefix` arrive within `window` (they are consumed).
    std::size_t count_lines(const std::string& prefix, std::chrono::milliseconds window) {
        std::size_t n = 0;
        const auto deadline = std::chrono::steady_clock::now() + window;
        while (std::chrono::steady_clock::now() < deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (server_->wait_line(prefix, std::max(left, 1ms))) ++n;
        }
        return n;
    }
    bool command(const std::string& line) { return server_->run_command(line, std::chrono::milliseconds(10000)); }

protected:
    std::unique_ptr<TestServer> server_;
};

class VoiceServer : public Fixture {
public:
    explicit VoiceServer(std::vector<std::string> args = {})
        : Fixture("tests/fixtures/voice_server.py", args), args_(std::move(args)) {}

    std::string adr() const { return "127.0.0.1:" + std::to_string(port()); }

    // Stops the server and starts a new one on the same port (with other options if given).
    void restart(std::optional<std::vector<std::string>> args = std::nullopt) {
        const std::uint16_t p = port();
        server_.reset();
        std::vector<std::string> next = args.value_or(args_);
        next.push_back("--port");
        next.push_back(std::to_string(p));
        server_ = std::make_unique<TestServer>("127.0.0.1", std::vector<std::string>{"h3"},
                                               "tests/fixtures/voice_server.py", next);
    }
    void stop() { server_.reset(); }

private:
    std::vector<std::string> args_;
};

class Gateway : public Fixture {
public:
    Gateway(const VoiceServer& voice, std::vector<std::string> args = {})
        : Fixture("tests/fixtures/test_gateway.py", with_voice(voice, std::move(args))) {
        auto ca = server_->wait_line("CA ", 10s);
        auto http = server_->wait_line("HTTP ", 10s);
        auto https = server_->wait_line("HTTPS ", 10s);
        if (!ca || !http || !https) throw std::runtime_error("test gateway did not announce itself");
        ca_file = ca->substr(3);
        http_url = http->substr(5);
        https_url = https->substr(6);
    }

    vask::common::url::Url http() const { return *vask::common::url::Url::parse(http_url); }
    vask::common::url::Url https() const { return *vask::common::url::Url::parse(https_url); }

    std::string ca_file, http_url, https_url;

private:
    static std::vector<std::string> with_voice(const VoiceServer& voice, std::vector<std::string> args) {
        args.insert(args.begin(), {"--voice", voice.adr()});
        return args;
    }
};

// The claims of a token that goes straight to the server at `adr`.
inline nlohmann::ordered_json direct_claims(const std::string& adr, const std::string& room = "room") {
    return {{"uid", "user"}, {"cid", "c"}, {"rid", room}, {"aud", {"sfu"}}, {"adr", adr}, {"exp", epoch_in(3600)}};
}

inline vask::client_lib::PersistentState state_of(const std::string& room, std::string user_data = "") {
    return vask::client_lib::PersistentState{room, vask::common::BytesMut(user_data.begin(), user_data.end()), 0, 0};
}

// Runs `f` on a thread of its own and fails the test when it has not returned within `limit` (the thread is
// then left behind: the process ends with the test binary).
inline bool returns_within(std::function<void()> f, std::chrono::seconds limit = 60s) {
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(f));
    auto done = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    return done.wait_for(limit) == std::future_status::ready;
}

// One RPC frame of the application.
template <class Body>
vask::common::Bytes rpc_frame(const Body& body, std::optional<std::uint32_t> id = std::nullopt) {
    return *vask::common::protocol::msgpack::encode_rpc(id, body);
}

}  // namespace kavo_test
