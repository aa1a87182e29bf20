// 100,000 datagrams of 200 bytes from client to server on loopback: QUIC datagrams through our transport
// (to the aioquic test server, which only counts them) next to plain UDP sendmsg() of the same datagrams to a
// socket read by a second thread, in the same run. Reports datagrams per second, CPU microseconds per datagram of
// the sending thread (RUSAGE_THREAD: the receiving thread and the server are not counted) and how many arrived.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "vask/common/net/h3/client_config.h"
#include "vask/common/net/quic/connect.h"

#include "../tests/cpp/support/test_server.h"

using namespace vask::common;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCount = 100000;
constexpr std::size_t kSize = 200;

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Measure {
    double wall = 0;
    double cpu = 0;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    void print(const char* name) const {
        std::printf("%-18s %7llu sent %7llu received  %7.3f s  %9.0f datagrams/s  %6.3f CPU us/datagram\n", name,
                    static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received), wall,
                    static_cast<double>(sent) / wall, cpu * 1e6 / static_cast<double>(sent));
    }
};

Measure plain_udp() {
    asio::io_context io;
    asio::ip::udp::socket sink(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::udp::socket out(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto to = sink.local_endpoint();
    // The receiver counts until the sender is done and the socket has been quiet for 200 ms.
    std::atomic<bool> sending_done{false};
    std::uint64_t received = 0;
    std::thread receiver([&] {
        int fd = sink.native_handle();
        timeval tv{0, 200000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::array<std::uint8_t, 2048> buf;
        for (;;) {
            ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n > 0) {
                ++received;
            } else if (sending_done.load()) {
                break;
            }
        }
    });
    std::vector<std::uint8_t> payload(kSize, 0x5a);
    Measure m;
    auto t0 = Clock::now();
    double c0 = cpu_seconds();
    for (int i = 0; i < kCount; ++i) {
        payload[0] = static_cast<std::uint8_t>(i);
        iovec iov{payload.data(), payload.size()};
        msghdr msg{};
        msg.msg_name = to.data();
        msg.msg_namelen = static_cast<socklen_t>(to.size());
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (::sendmsg(out.native_handle(), &msg, 0) == static_cast<ssize_t>(payload.size())) ++m.sent;
    }
    m.cpu = cpu_seconds() - c0;
    m.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    sending_done = true;
    receiver.join();
    m.received = received;
    return m;
}

asio::awaitable<void> quic_run(asio::ip::udp::endpoint server, Measure& m, quic::ConnectionStats& final_stats,
                               std::uint64_t& udp_packets) {
    auto ex = co_await asio::this_coro::executor;
    // The queue of the connection holds as many datagrams as before its bound for voice: this measures sending,
    // not dropping.
    auto config = h3::client_config();
    config.transport.max_queued_datagrams = 1024;
    config.transport.max_datagram_age = std::chrono::seconds(10);
    auto conn = co_await quic::connect_attempt("localhost", server, 0, config);
    if (!conn) {
        std::fprintf(stderr, "connect failed: %s\n", conn.error().text().c_str());
        co_return;
    }
    BytesMut payload(kSize, 0x5a);
    auto base = conn->stats();
    auto t0 = Clock::now();
    double c0 = cpu_seconds();
    asio::steady_timer pause(ex);
    for (int i = 0; i < kCount;) {
        // Keep the connection's queue (1024 entries, the oldest dropped on overflow) from overflowing; the pause
        // is long enough for its wake-ups not to count in the CPU time.
        auto sent = conn->stats().sent_datagrams - base.sent_datagrams;
        if (static_cast<std::uint64_t>(i) > sent + 768) {
            pause.expires_after(std::chrono::milliseconds(1));
            co_await pause.async_wait(asio::use_awaitable);
            continue;
        }
        for (int k = 0; k < 64 && i < kCount; ++k, ++i) {
            payload[0] = static_cast<std::uint8_t>(i);
            (void)conn->send_datagram(Bytes::copy_from(payload));
        }
        co_await asio::post(ex, asio::use_awaitable);  // let the connection flush
    }
    // Wait until the last datagram has left.
    for (int spins = 0; spins < 20000; ++spins) {
        if (conn->stats().sent_datagrams - base.sent_datagrams >= static_cast<std::uint64_t>(kCount)) break;
        pause.expires_after(std::chrono::milliseconds(1));
        co_await pause.async_wait(asio::use_awaitable);
    }
    m.cpu = cpu_seconds() - c0;
    m.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    final_stats = conn->stats();
    m.sent = final_stats.sent_datagrams - base.sent_datagrams;
    udp_packets = final_stats.udp_tx_datagrams - base.udp_tx_datagrams;
    conn->close(0, "bye");
}

}  // namespace

int main() {
    kavo_test::TestServer server("127.0.0.1", {"h3"}, "tests/fixtures/quic_server.py", {"--datagram-sink"});
    Measure udp = plain_udp();
    Measure quic;
    quic::ConnectionStats stats;
    std::uint64_t udp_packets = 0;
    {
        asio::io_context io;
        asio::co_spawn(io, quic_run(server.address(), quic, stats, udp_packets), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
        io.run();
    }
    auto received = server.wait_line("DATAGRAMS", std::chrono::seconds(10));
    if (received) quic.received = std::stoull(received->substr(received->rfind(' ') + 1));
    std::printf("%d datagrams of %zu bytes, client to server on loopback\n", kCount, kSize);
    udp.print("plain UDP sendmsg");
    quic.print("QUIC datagrams");
    std::printf("QUIC: %llu UDP packets, %llu QUIC packets sent, %llu lost, %llu datagrams dropped, cwnd %llu, "
                "rtt %.3f ms%s\n",
                static_cast<unsigned long long>(udp_packets), static_cast<unsigned long long>(stats.sent_packets),
                static_cast<unsigned long long>(stats.lost_packets),
                static_cast<unsigned long long>(stats.dropped_datagrams), static_cast<unsigned long long>(stats.cwnd),
                static_cast<double>(stats.rtt.count()) / 1e6, received ? "" : " (server count missing)");
    if (udp.sent && quic.sent) {
        double ratio = (quic.cpu / static_cast<double>(quic.sent)) / (udp.cpu / static_cast<double>(udp.sent));
        std::printf("CPU per datagram, QUIC / plain UDP: %.2f;  datagrams per second, QUIC / plain UDP: %.3f\n", ratio,
                    (static_cast<double>(quic.sent) / quic.wall) / (static_cast<double>(udp.sent) / udp.wall));
    }
    return 0;
}
