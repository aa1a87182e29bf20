// link: vask_client_lib
// The round trip of one small RPC on a room's stream through the local voice test server (a "SetPeerPosition"
// request answered with nil: connection worker, join, claimed server stream, MessagePack-RPC both ways) next to
// the same round trip of the same bytes on a bare QUIC stream to the aioquic echo server, in the same run.
// Both servers are Python on aioquic on loopback, so the difference is this client's RPC path plus the voice
// server's own decoding. Reports the median and the 90th percentile of each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include "vask/client_lib/connection/command.h"
#include "vask/client_lib/connection/handle.h"
#include "vask/client_lib/downstream.h"
#include "vask/common/net/h3/client_config.h"
#include "vask/common/net/quic/connect.h"
#include "vask/common/protocol/bodies.h"
#include "vask/common/protocol/msgpack.h"
#include "vask/common/rpc/async_rpc.h"

#include "../tests/cpp/support/test_server.h"

using namespace vask::common;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWarmUp = 200;
constexpr int kCount = 3000;

struct Stats {
    std::vector<double> us;
    void print(const char* name) {
        if (us.empty()) {
            std::printf("%-32s no samples\n", name);
            return;
        }
        std::sort(us.begin(), us.end());
        std::printf("%-32s median %7.1f us   p90 %7.1f us   (%zu round trips)\n", name, us[us.size() / 2],
                    us[us.size() * 9 / 10], us.size());
    }
    double median() const { return us.empty() ? 0 : us[us.size() / 2]; }
};

// The frame both runs send: [0, id, "SetPeerPosition", {"position": [1.5, 2.5]}].
Bytes position_request(std::uint32_t id) {
    protocol::SetPeerPosition body;
    body.position = protocol::Position{1.5f, 2.5f, std::nullopt};
    return *protocol::msgpack::encode_rpc(std::optional<std::uint32_t>(id), body);
}

asio::awaitable<void> room_rpc(const kavo_test::TestServer& server, Stats& stats) {
    auto ex = co_await asio::this_coro::executor;
    auto sink = std::make_shared<vask::client_lib::DownstreamSink>([](vask::client_lib::DownstreamEvent) {});
    auto connection = vask::client_lib::Connection::create(
        ex, [sink] { return sink; }, {"https://127.0.0.1/", "127.0.0.1", server.port()});
    auto reply = connection.join_room("bench-token", vask::client_lib::PersistentState{"bench-room", {}, 0, 0});
    auto joined = co_await reply.recv();
    if (!joined || !joined->ok()) {
        std::fprintf(stderr, "join failed\n");
        co_return;
    }
    auto rpc = rpc::AsyncRpc::spawn(ex, std::move(joined->value()));
    protocol::SetPeerPosition body;
    body.position = protocol::Position{1.5f, 2.5f, std::nullopt};
    for (int i = 0; i < kWarmUp + kCount; ++i) {
        auto t0 = Clock::now();
        auto answer = co_await rpc.request<void>(body, [](std::span<const std::uint8_t>) {
            return Result<void, rpc::RpcDecodeError>();
        });
        auto us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (!answer.ok()) {
            std::fprintf(stderr, "request failed: %s\n", answer.error().text().c_str());
            break;
        }
        if (i >= kWarmUp) stats.us.push_back(us);
    }
    co_await connection.close();
}

asio::awaitable<void> bare_stream(const kavo_test::TestServer& server, Stats& stats) {
    auto conn = co_await quic::connect_attempt("localhost", server.address(), 0, h3::client_config());
    if (!conn) co_return;
    auto opened = co_await conn->open_bi();
    if (!opened) co_return;
    auto [send, recv] = std::move(*opened);
    for (int i = 0; i < kWarmUp + kCount; ++i) {
        Bytes frame = position_request(static_cast<std::uint32_t>(i + 1));
        const std::size_t n = frame.size();
        auto t0 = Clock::now();
        if (!(co_await send.write(std::move(frame))).ok()) break;
        auto echoed = co_await recv.read_exact(n);
        auto us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (!echoed.ok()) break;
        if (i >= kWarmUp) stats.us.push_back(us);
    }
    conn->close(0, "bye");
}

}  // namespace

int main() {
    kavo_test::TestServer voice("127.0.0.1", {"h3"}, "tests/fixtures/voice_server.py");
    kavo_test::TestServer echo("127.0.0.1", {"h3"}, "tests/fixtures/quic_server.py");
    Stats room, bare;
    {
        asio::io_context io;
        asio::co_spawn(io, room_rpc(voice, room), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
        io.run();
    }
    {
        asio::io_context io;
        asio::co_spawn(io, bare_stream(echo, bare), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
        io.run();
    }
    std::printf("one small RPC (%zu bytes) per round trip, loopback, Python servers on aioquic\n",
                position_request(1).size());
    room.print("room stream RPC (voice server)");
    bare.print("bare QUIC stream (echo server)");
    if (bare.median() > 0) std::printf("room RPC / bare stream, median: %.2f\n", room.median() / bare.median());
    return 0;
}
