// Voice-rate sending: one application thread hands datagrams of 200 bytes to a QUIC connection at a fixed rate
// (2,000 and 10,000 per second, as many rooms' voice would), the connection running on its own thread with the
// room connections' configuration (queue bounds included), to the aioquic test server, which counts what
// arrives. In the same run, the same datagrams sealed with AES-256-GCM (GnuTLS) and sent with plain UDP sendto
// from one thread. Reports how many arrived and the whole process's CPU microseconds per datagram (the server is
// another process). Pin it: taskset -c 2,3 build/bench/bench_quic_datagram_rate
#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/detached.hpp>
#include <future>
#include <optional>
#include <gnutls/crypto.h>

#include "vask/common/net/h3/client_config.h"
#include "vask/common/net/quic/connect.h"

#include "../tests/cpp/support/test_server.h"

using namespace vask::common;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kSize = 200;
constexpr double kSeconds = 2.0;

double process_cpu() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Calls `send(i)` `rate` times a second for kSeconds, in bursts of one millisecond's worth.
template <typename F>
int paced(int rate, F&& send) {
    const int total = static_cast<int>(rate * kSeconds);
    const auto start = Clock::now();
    int i = 0;
    while (i < total) {
        const auto due = static_cast<int>(std::chrono::duration<double>(Clock::now() - start).count() * rate);
        for (; i < std::min(due, total); ++i) send(i);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return total;
}

struct Figures {
    int sent = 0;
    std::uint64_t arrived = 0;
    double cpu_us = 0;
};

Figures sealed_udp(int rate) {
    asio::io_context io;
    asio::ip::udp::socket sink(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::udp::socket out(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto to = sink.local_endpoint();
    std::atomic<bool> done{false};
    std::uint64_t received = 0;
    std::thread receiver([&] {
        timeval tv{0, 200000};
        setsockopt(sink.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::array<std::uint8_t, 2048> buf;
        for (;;) {
            if (::recv(sink.native_handle(), buf.data(), buf.size(), 0) > 0) {
                ++received;
            } else if (done) {
                break;
            }
        }
    });
    std::uint8_t key_bytes[32] = {1};
    gnutls_datum_t key{key_bytes, 32};
    gnutls_aead_cipher_hd_t aead;
    gnutls_aead_cipher_init(&aead, GNUTLS_CIPHER_AES_256_GCM, &key);
    std::vector<std::uint8_t> plain(kSize, 0x5a), sealed(kSize + 16);
    Figures f;
    const double c0 = process_cpu();
    f.sent = paced(rate, [&](int i) {
        std::uint8_t nonce[12] = {};
        std::memcpy(nonce, &i, sizeof i);
        std::size_t len = sealed.size();
        gnutls_aead_cipher_encrypt(aead, nonce, sizeof nonce, nullptr, 0, 16, plain.data(), plain.size(),
                                   sealed.data(), &len);
        ::sendto(out.native_handle(), sealed.data(), len, 0, to.data(), static_cast<socklen_t>(to.size()));
    });
    f.cpu_us = (process_cpu() - c0) * 1e6 / f.sent;
    done = true;
    receiver.join();
    f.arrived = received;
    gnutls_aead_cipher_deinit(aead);
    return f;
}

Figures quic_datagrams(int rate) {
    kavo_test::TestServer server("127.0.0.1", {"h3"}, "tests/fixtures/quic_server.py", {"--datagram-sink"});
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread driver([&] { io.run(); });
    // Result has no default state, which co_spawn's future needs: connect inside a wrapper.
    std::promise<std::optional<quic::Connection>> connected;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto r = co_await quic::connect_attempt("localhost", server.address(), 0, h3::client_config());
            if (!r) std::fprintf(stderr, "connect failed: %s\n", r.error().text().c_str());
            connected.set_value(r ? std::optional<quic::Connection>(std::move(*r)) : std::nullopt);
        },
        asio::detached);
    auto conn = connected.get_future().get();
    Figures f;
    if (conn) {
        BytesMut payload(kSize, 0x5a);
        const double c0 = process_cpu();
        f.sent = paced(rate, [&](int i) {
            payload[0] = static_cast<std::uint8_t>(i);
            (void)conn->send_datagram(Bytes::copy_from(payload));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        f.cpu_us = (process_cpu() - c0) * 1e6 / f.sent;
        auto stats = conn->stats();
        std::printf("    QUIC at %5d/s: %llu datagrams in %llu packets, %llu dropped by the queue, %llu lost packets, "
                    "cwnd %llu\n",
                    rate, static_cast<unsigned long long>(stats.sent_datagrams),
                    static_cast<unsigned long long>(stats.udp_tx_datagrams),
                    static_cast<unsigned long long>(stats.dropped_datagrams),
                    static_cast<unsigned long long>(stats.lost_packets), static_cast<unsigned long long>(stats.cwnd));
        conn->close(0, "bye");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    work.reset();
    io.stop();
    driver.join();
    auto received = server.wait_line("DATAGRAMS", std::chrono::seconds(10));
    if (received) f.arrived = std::stoull(received->substr(received->rfind(' ') + 1));
    return f;
}

}  // namespace

int main() {
    std::printf("datagrams of %zu bytes for %.0f s on loopback; CPU of the whole client process per datagram\n", kSize,
                kSeconds);
    for (int rate : {2000, 10000}) {
        Figures q = quic_datagrams(rate);
        Figures u = sealed_udp(rate);
        std::printf("%6d/s  QUIC: %5.1f%% arrived, %6.2f us/datagram   AES-GCM + sendto: %5.1f%% arrived, %6.2f "
                    "us/datagram   CPU ratio %.2f\n",
                    rate, 100.0 * static_cast<double>(q.arrived) / q.sent, q.cpu_us,
                    100.0 * static_cast<double>(u.arrived) / u.sent, u.cpu_us, q.cpu_us / u.cpu_us);
    }
    return 0;
}
