// The QUIC transport against an independent server (aioquic, tests/fixtures/quic_server.py).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ip/udp.hpp>

#include "tests/cpp/support/run_coro.h"
#include "tests/cpp/support/test_config.h"
#include "tests/cpp/support/test_server.h"
#include "vask/common/net/quic/connect.h"
#include "vask/common/net/quic/connection.h"
#include "vask/common/net/quic/testing.h"

using namespace vask::common;
using namespace vask::common::quic;
using kavo_test::client_config;
using kavo_test::run_coro;
using kavo_test::TestServer;
using udp = asio::ip::udp;

namespace {

asio::awaitable<Connection> connect_to(const asio::ip::udp::endpoint& server) {
    auto r = co_await connect_attempt("localhost", server, 0, client_config());
    if (!r) throw std::runtime_error("connect failed: " + r.error().text());
    co_return std::move(*r);
}

// A connection with a configuration of the test's own.
asio::awaitable<Connection> connect_with(const ClientConfig& config, const asio::ip::udp::endpoint& server) {
    auto endpoint = Endpoint::client(co_await asio::this_coro::executor, udp::endpoint(udp::v4(), 0));
    if (!endpoint) throw std::runtime_error("endpoint failed: " + endpoint.error().message());
    auto connecting = endpoint->connect(config, server, "localhost");
    if (!connecting) throw std::runtime_error("connect failed");
    auto conn = co_await connecting->handshake();
    if (!conn) throw std::runtime_error("handshake failed: " + conn.error().text());
    co_return std::move(*conn);
}

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    BytesMut b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    if (!b.empty() && b[0] == 'K') b[0] = 'k';  // never looks like a fixture command
    return Bytes(std::move(b));
}

asio::awaitable<Bytes> read_all(RecvStream& recv) {
    BytesMut out;
    for (;;) {
        auto r = co_await recv.read(16384);
        if (!r) throw std::runtime_error("read failed: " + r.error().text());
        if (!r->has_value()) break;
        EXPECT_LE((*r)->size(), 16384u);
        out.insert(out.end(), (*r)->begin(), (*r)->end());
    }
    co_return Bytes(std::move(out));
}

// Sends a fixture command on a stream of its own; its "ok" comes on the stream returned.
asio::awaitable<RecvStream> send_command(Connection& conn, const std::string& line) {
    auto bi = co_await conn.open_bi();
    if (!bi) throw std::runtime_error("open_bi failed");
    auto& [send, recv] = *bi;
    auto w = co_await send.write(Bytes::copy_from("KAVO-CMD " + line + "\n"));
    EXPECT_TRUE(w.ok());
    EXPECT_TRUE(send.finish().ok());
    co_return std::move(recv);
}

// Sends a fixture command and waits for its "ok".
asio::awaitable<void> command(Connection& conn, const std::string& line) {
    RecvStream reply = co_await send_command(conn, line);
    EXPECT_EQ(co_await read_all(reply), Bytes::copy_from("ok\n"));
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// What the test server's watch saw of our acknowledgements (tests/fixtures/ack_watch.py): a line for each kind
// of packet it sent. The ACK Delays and waits are those of ACKs of one packet alone, the ones we delay. Times in
// microseconds; a wait may be a little below zero (an ACK that left as its packet came, while the server was still
// taking the time after the send).
struct AckFigures {
    long packets = 0, frames = 0, lone = 0, lone_waited = 0, timer_frames = 0, median_timer_delay = 0,
         largest_delay = 0, median_wait = 0, longest_wait = 0;
};

struct AckReport {
    std::map<std::string, AckFigures> kinds;
    long announced = 0;  // the max_ack_delay we announced
    std::string text;    // the lines as they came, for failure messages
    AckFigures of(const std::string& kind) const {
        auto it = kinds.find(kind);
        return it == kinds.end() ? AckFigures{} : it->second;
    }
    long longest_wait() const {
        long longest = 0;
        for (const auto& [kind, f] : kinds) longest = std::max(longest, f.longest_wait);
        return longest;
    }
    long largest_delay() const {
        long largest = 0;
        for (const auto& [kind, f] : kinds) largest = std::max(largest, f.largest_delay);
        return largest;
    }
};

// Reads the report that the fixture command "ack-report" writes; nullopt when it does not come or is garbled.
std::optional<AckReport> read_ack_report(TestServer& server) {
    AckReport report;
    for (;;) {
        auto line = server.wait_line("ACKS", std::chrono::seconds(5));
        if (!line) return std::nullopt;
        report.text += *line + "\n";
        if (std::sscanf(line->c_str(), "ACKS-END %ld", &report.announced) == 1) return report;
        char kind[32] = {};
        AckFigures f;
        if (std::sscanf(line->c_str(), "ACKS %31s %ld %ld %ld %ld %ld %ld %ld %ld %ld", kind, &f.packets, &f.frames,
                        &f.lone, &f.lone_waited, &f.timer_frames, &f.median_timer_delay, &f.largest_delay,
                        &f.median_wait, &f.longest_wait) != 10) {
            return std::nullopt;
        }
        report.kinds[kind] = f;
    }
}

// Echoes `data` on a new bidirectional stream, writing in pieces while reading.
asio::awaitable<Bytes> echo(Connection& conn, const Bytes& data) {
    auto bi = co_await conn.open_bi();
    if (!bi) throw std::runtime_error("open_bi failed: " + bi.error().text());
    auto send = std::move(bi->first);
    auto recv = std::move(bi->second);
    auto ex = co_await asio::this_coro::executor;
    bool write_ok = true;
    asio::co_spawn(
        ex,
        [&send, data, &write_ok]() -> asio::awaitable<void> {
            for (std::size_t off = 0; off < data.size(); off += 50000) {
                auto w = co_await send.write(data.slice(off, std::min<std::size_t>(50000, data.size() - off)));
                if (!w) write_ok = false;
            }
            if (!send.finish()) write_ok = false;
        },
        asio::detached);
    Bytes back = co_await read_all(recv);
    EXPECT_TRUE(write_ok);
    co_return back;
}

// A UDP relay in front of a server that holds every packet of the server's back for a fixed delay: a path with a
// round trip of that delay, as to a distant server.
class DelayingRelay {
public:
    DelayingRelay(const udp::endpoint& server, std::chrono::milliseconds delay) : delay_(delay) {
        front_ = socket(AF_INET, SOCK_DGRAM, 0);
        back_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (front_ < 0 || back_ < 0 || bind(front_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
            connect(back_, server.data(), static_cast<socklen_t>(server.size())) != 0) {
            throw std::runtime_error("relay sockets failed");
        }
        socklen_t len = sizeof any;
        getsockname(front_, reinterpret_cast<sockaddr*>(&any), &len);
        address_ = udp::endpoint(asio::ip::address_v4::loopback(), ntohs(any.sin_port));
        thread_ = std::thread([this] { run(); });
    }
    ~DelayingRelay() {
        stop_ = true;
        thread_.join();
        close(front_);
        close(back_);
    }
    const udp::endpoint& address() const { return address_; }

private:
    using Clock = std::chrono::steady_clock;

    void run() {
        std::vector<std::pair<Clock::time_point, std::vector<std::uint8_t>>> held;  // in arrival order
        sockaddr_storage client{};
        socklen_t client_len = 0;
        std::uint8_t buf[65536];
        while (!stop_) {
            const auto now = Clock::now();
            while (!held.empty() && held.front().first <= now) {
                (void)sendto(front_, held.front().second.data(), held.front().second.size(), 0,
                             reinterpret_cast<sockaddr*>(&client), client_len);
                held.erase(held.begin());
            }
            pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
            (void)poll(fds, 2, 1);
            if (fds[0].revents & POLLIN) {
                socklen_t len = sizeof client;
                ssize_t n = recvfrom(front_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&client), &len);
                client_len = len;
                if (n > 0) (void)send(back_, buf, static_cast<std::size_t>(n), 0);
            }
            if (fds[1].revents & POLLIN) {
                ssize_t n = recv(back_, buf, sizeof buf, 0);
                if (n > 0) held.emplace_back(Clock::now() + delay_, std::vector<std::uint8_t>(buf, buf + n));
            }
        }
    }

    std::chrono::milliseconds delay_;
    int front_ = -1, back_ = -1;
    udp::endpoint address_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

TEST(QuicConnection, HandshakeNegotiatesH3AndEchoesOneMebibyte) {
    TestServer server;
    run_coro([&]() -> asio::awaitable<void> {
        Connection conn = co_await connect_to(server.address());
        EXPECT_EQ(conn.alpn(), "h3");
        EXPECT_EQ(conn.remote_address(), server.address());
        Bytes data = random_bytes(1 << 20, 1);
        Bytes back = co_await echo(conn, data);
        EXPECT_EQ(back.size(), data.size());
        EXPECT_TRUE(back == data);
        conn.close(0, "bye");
    });
    EXPECT_TRUE(server.wait_line("HANDSHAKE h3", std::chrono::seconds(5)));
}

TEST(QuicConnection, AlpnMismatchIsTlsHandshakeFailure) {
    TestServer server("127.0.0.1", {"other"});
    run_coro([&]() -> asio::awaitable<void> {
        auto r = co_await connect_attempt("localhost", server.address(), 0, client_config());
        EXPECT_FALSE(r.ok());
        if (!r.ok()) {
            EXPECT_EQ(r.error().kind(), ConnectError::Kind::TlsHandshake) << r.error().debug();
            EXPECT_EQ(r.error().text().rfind("failed to secure connection because ", 0), 0u) << r.error().text();
        }
    });
}

TEST(QuicConnection, AnyServerCertificateIsAccepted) {
    // Expired, self-signed and for another name: the voice server's certificate is not checked.
    TestServer server("127.0.0.1", {"h3"}, "tests/fixtures/quic_server.py", {"--stale-certificate"});
    run_coro([&]() -> asio::awaitable<void> {
        for (const char* name : {"voice.example.org", "127.0.0.1"}) {
            auto r = co_await connect_attempt(name, server.address(), 0, client_config());
            EXPECT_TRUE(r.ok()) << name << ": " << (r ? std::string() : r.error().text());
            if (r) r->close(0, "bye");
        }
    });
}

TEST(QuicConnection, UnidirectionalStreamsBothWays) {
    TestServer server("::1");
    run_coro([&]() -> asio::awaitable<void> {
        Connection conn = co_await connect_to(server.address());
        auto uni = co_await conn.open_uni();
        EXPECT_TRUE(uni.ok());
        SendStream send = std::move(*uni);
        EXPECT_EQ(send.id() & 0x3, 0x2u);  // client-initiated unidirectional
        EXPECT_TRUE((co_await send.write(Bytes::copy_from("uni hello"))).ok());
        EXPECT_TRUE(send.finish().ok());
        EXPECT_FALSE(send.finish().ok());  // only once
        auto in = co_await conn.accept_uni();
        EXPECT_TRUE(in.ok());
        EXPECT_EQ(in->id() & 0x3, 0x3u);  // server-initiated unidirectional
        Bytes back = co_await read_all(*in);
        EXPECT_EQ(back, Bytes::copy_from("uni hello"));

        // More server uni streams than the two we allow at a time: credit comes back as they close.
        for (int i = 0; i < 5; ++i) co_await command(conn, "open-uni text " + std::to_string(i));
        for (int i = 0; i < 5; ++i) {
            auto s = co_await conn.accept_uni();
            EXPECT_TRUE(s.ok());
            if (!s.ok()) break;
            auto exact = co_await s->read_exact(4);
            EXPECT_TRUE(exact.ok());
            if (exact) {
                EXPECT_EQ(*exact, Bytes::copy_from("text"));
            }
            co_await read_all(*s);
        }
        conn.close(0, "bye");
    });
}

TEST(QuicConnection, ServerOpenedBidirectionalStreamIsAccepted) {
    TestServer server;
    run_coro([&]() -> asio::awaitable<void> {
        Connection conn = co_await connect_to(server.address());
        co_await command(conn, "open-bi from server");
        auto bi = co_await conn.accept_bi();
        EXPECT_TRUE(bi.ok());
        if (!bi) co_return;
        EXPECT_EQ(bi->first.id() & 0x3, 0x1u);  // server-initiated bidirectional
        Bytes text = co_await read_all(bi->second);
        EXPECT_EQ(text, Bytes::copy_from("from server"));
        EXPECT_TRUE((co_await bi->first.write(Bytes::copy_from("client reply"))).ok());
        EXPECT_TRUE(bi->first.finish().ok());
        co_await sleep_for(std::chrono::milliseconds(50));
        conn.close(0, "bye");
    });
    auto line = server.wait_line("SERVER-BI-REPLY", std::chrono::seconds(5));
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("client reply"), std::string::npos);
}

TEST(QuicConnection, DatagramsBothWaysAndOversizeRefused) {
    TestServer server;
    run_coro([&]() -> asio::awaitable<void> {
        Connection conn = co_await connect_to(server.address());
        auto max = conn.max_datagram_size();
        EXPECT_TRUE(max.has_value());
        if (!max) co_return;
        EXPECT_GE(*max, 1000u);

        // Too large: refused at once, and later datagrams still go through.
        auto big = conn.send_datagram(random_bytes(*max + 1, 2));
        EXPECT_FALSE(big.ok());
        if (!big) {
            EXPECT_EQ(big.error(), SendDatagramError::TooLarge);
        }
        EXPECT_TRUE(conn.send_datagram(Bytes::copy_from("ping")).ok());
        auto echoed = co_await conn.read_datagram();
        EXPECT_TRUE(echoed.ok());
        if (echoed) {
            EXPECT_EQ(*echoed, Bytes::copy_from("ping"));
        }

        // The largest datagram the path takes, and one from the server on its own.
        Bytes largest = random_bytes(*max, 3);
        EXPECT_TRUE(conn.send_datagram(largest).ok());
        auto back = co_await conn.read_datagram();
        EXPECT_TRUE(back.ok());
        if (back) {
            EXPECT_EQ(*back, Bytes::copy_from("size " + std::to_string(*max)));
        }
        co_await command(conn, "datagram from server");
        auto own = co_await conn.read_datagram();
        EXPECT_TRUE(own.ok());
        if (own) {
            EXPECT_EQ(*own, Bytes::copy_from("from server"));
        }
        conn.close(0, "bye");
    });
}

TEST(QuicConnection, DatagramsFromAnotherThread) {
    TestServer server;
    run_coro([&]() -> asio::awaitable<void> {
        Connection conn = co_await connect_to(server.address());
        std::thread sender([conn]() mutable {
            for (int i = 0; i < 50; ++i) {
                EXPECT_TRUE(conn.send_datagram(Bytes::copy_from("t" + std::to_string(i))).ok());
                (void)conn.stats();
            }
        });
        int received = 0;
        while (received < 40) {  // datagrams are unreliable; loopback loses none in practice
            auto r = co_await conn.read_datagram();
            if (!r) break;
            ++received;
        }
        sender.join();
        EXPECT_GE(received, 40);
        conn.close(0, "bye");
    });
}

TEST(QuicConnection, CloseCodeAndReasonSeenByPeer) {
    TestServer server;
    run_coro([&]() -> asio::awaitable<void> {
        Connection conn = co_await connect_to(server.address());
        conn.close(42, "client done");
        conn.close(7, "second close is ignored");
        auto why = co_await conn.closed();
        EXPECT_EQ(why.kind, ConnectionError::Kind::LocallyClosed);
        auto bi = co_await conn.open_bi();
        EXPECT_FALSE(bi.ok());
        EXPECT_EQ(conn.send_datagram(Bytes::copy_from("x")).error(), SendDatagramError::ConnectionLost);
    });
    auto line = server.wait_line("TERMINATED", std::chrono::seconds(5));
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "TERMINATED 42 client done");
}

TEST(QuicConnection, ServerCloseEndsPendingOperations) {
    TestServer server;
    run_coro([&]() -> asio::awaitable<void> {
        Connection conn = co_await connect_to(server.address());
        auto bi = co_await conn.open_bi();
        EXPECT_TRUE(bi.ok());
        auto recv = std::move(bi->second);
        // The command's own stream may or may not get its "ok" before the close; close via a raw write.
        auto cmd = co_await conn.open_bi();
        EXPECT_TRUE((co_await cmd->first.write(Bytes::copy_from("KAVO-CMD close 7 server says bye\n"))).ok());
        auto why = co_await conn.closed();
        EXPECT_EQ(why.kind, ConnectionError::Kind::ApplicationClosed) << why.debug();
        EXPECT_EQ(why.code, 7u);
        EXPECT_EQ(why.reason, "server says bye");
        auto r = co_await recv.read(100);
        EXPECT_FALSE(r.ok());
        if (!r) {
            EXPECT_EQ(r.error().kind, ReadError::Kind::ConnectionLost);
        }
        auto d = co_await conn.read_datagram();
        EXPECT_FALSE(d.ok());
        EXPECT_TRUE(conn.close_reason().has_value());
    });
}

TEST(QuicConnection, StreamResetAndStopSending) {
    TestServer server;
    run_coro([&]() -> asio::awaitable<void> {
        Connection conn = co_await connect_to(server.address());
        auto bi = co_await conn.open_bi();
        EXPECT_TRUE(bi.ok());
        EXPECT_TRUE((co_await bi->first.write(Bytes::copy_from("partial"))).ok());
        EXPECT_TRUE(bi->first.reset(9).ok());
        EXPECT_FALSE(bi->first.reset(9).ok());
        EXPECT_TRUE(bi->second.stop(5).ok());
        auto r = co_await bi->second.read(10);
        EXPECT_FALSE(r.ok());
        if (!r) {
            EXPECT_EQ(r.error().kind, ReadError::Kind::ClosedStream);
        }
        // The connection carries on.
        Bytes back = co_await echo(conn, Bytes::copy_from("still fine"));
        EXPECT_EQ(back, Bytes::copy_from("still fine"));
        conn.close(0, "bye");
    });
    auto line = server.wait_line("STREAM-RESET", std::chrono::seconds(5));
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "STREAM-RESET 0 9");
    EXPECT_EQ(server.wait_line("STOP-SENDING", std::chrono::seconds(5)).value_or(""), "STOP-SENDING 0 5");
}

TEST(QuicConnection, StatisticsCountersMove) {
    TestServer server;
    run_coro([&]() -> asio::awaitable<void> {
        Connection conn = co_await connect_to(server.address());
        auto before = conn.stats();
        EXPECT_GT(before.udp_tx_datagrams, 0u);  // the handshake
        EXPECT_GT(before.udp_rx_datagrams, 0u);
        Bytes back = co_await echo(conn, random_bytes(200000, 4));
        EXPECT_EQ(back.size(), 200000u);
        auto after = conn.stats();
        EXPECT_GT(after.udp_tx_datagrams, before.udp_tx_datagrams);
        EXPECT_GT(after.udp_tx_bytes, before.udp_tx_bytes + 200000);
        EXPECT_GT(after.udp_rx_bytes, before.udp_rx_bytes + 200000);
        EXPECT_GT(after.udp_rx_datagrams, before.udp_rx_datagrams);
        EXPECT_GT(after.sent_packets, before.sent_packets);
        EXPECT_GE(after.sent_packets, after.udp_tx_datagrams);  // handshake packets may be coalesced
        EXPECT_GT(after.cwnd, 0u);
        EXPECT_GT(after.rtt.count(), 0);
        EXPECT_GT(after.min_rtt.count(), 0);
        // A loaded machine may still declare a loopback packet lost; the counter itself is shown by the lossy test.
        EXPECT_LE(after.lost_packets, after.sent_packets);
        conn.close(0, "bye");
    });
}

TEST(QuicConnection, EchoSurvivesPacketLossBothWays) {
    TestServer server;
    run_coro([&]() -> asio::awaitable<void> {
        Connection conn = co_await connect_to(server.address());
        test_hooks::set_drop_every(conn, 7, 5);  // every 7th datagram we send and every 5th we receive vanish
        Bytes data = random_bytes(1 << 20, 5);
        Bytes back = co_await echo(conn, data);
        EXPECT_EQ(back.size(), data.size());
        EXPECT_TRUE(back == data);
        auto stats = conn.stats();
        EXPECT_GT(stats.lost_packets, 0u);
        EXPECT_GT(stats.congestion_events, 0u);
        conn.close(0, "bye");
    });
}

TEST(QuicConnection, DroppingTheLastHandleClosesWithCodeZero) {
    TestServer server;
    run_coro([&]() -> asio::awaitable<void> {
        {
            Connection conn = co_await connect_to(server.address());
            Bytes back = co_await echo(conn, Bytes::copy_from("x"));
            EXPECT_EQ(back, Bytes::copy_from("x"));
        }
        co_await sleep_for(std::chrono::milliseconds(100));
    });
    auto line = server.wait_line("TERMINATED", std::chrono::seconds(5));
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "TERMINATED 0 ");
}

TEST(QuicConnection, PeerStopSendingAndResetReachTheStream) {
    TestServer server;
    run_coro([&]() -> asio::awaitable<void> {
        Connection conn = co_await connect_to(server.address());

        // The server stops our sending side: `stopped` gives its code and writes fail with it.
        auto a = co_await conn.open_bi();
        EXPECT_TRUE(a.ok());
        if (!a) co_return;
        EXPECT_TRUE((co_await a->first.write(Bytes::copy_from("first data"))).ok());
        // Echoed: the server knows the stream now (it holds back fewer bytes than a command prefix).
        auto echoed = co_await a->second.read_exact(10);
        EXPECT_TRUE(echoed.ok());
        co_await command(conn, "stop " + std::to_string(a->first.id()) + " 3");
        auto code = co_await a->first.stopped();
        EXPECT_EQ(code, std::optional<std::uint64_t>(3)) << (conn.close_reason() ? conn.close_reason()->debug() : "");
        auto w = co_await a->first.write(Bytes::copy_from("more"));
        EXPECT_FALSE(w.ok());
        if (!w) {
            EXPECT_EQ(w.error().kind, WriteError::Kind::Stopped);
            EXPECT_EQ(w.error().code, 3u);
        }
        EXPECT_FALSE(a->first.finish().ok());

        // The server resets its sending side: our read ends with its code, after the data that came before.
        auto b = co_await conn.open_bi();
        EXPECT_TRUE(b.ok());
        if (!b) co_return;
        EXPECT_TRUE((co_await b->first.write(Bytes::copy_from("second data"))).ok());
        auto echoed_b = co_await b->second.read_exact(11);
        EXPECT_TRUE(echoed_b.ok());
        co_await command(conn, "reset " + std::to_string(b->first.id()) + " 4");
        auto r = co_await b->second.read(100);
        EXPECT_FALSE(r.ok());
        if (!r) {
            EXPECT_EQ(r.error().kind, ReadError::Kind::Reset);
            EXPECT_EQ(r.error().code, 4u);
        }
        EXPECT_TRUE(b->first.reset(0).ok());

        // The connection carries on.
        Bytes back = co_await echo(conn, Bytes::copy_from("still fine"));
        EXPECT_EQ(back, Bytes::copy_from("still fine"));
        conn.close(0, "bye");
    });
}

TEST(QuicConnection, PeerBidirectionalStreamCreditComesBackAsStreamsClose) {
    TestServer server;
    run_coro([&]() -> asio::awaitable<void> {
        // Only two server-opened bidirectional streams at a time; the server opens five.
        ClientConfig config = client_config();
        config.transport.max_concurrent_bidi_streams = 2;
        auto conn = co_await connect_with(config, server.address());
        for (int i = 0; i < 5; ++i) co_await command(conn, "open-bi server " + std::to_string(i));
        for (int i = 0; i < 5; ++i) {
            auto bi = co_await conn.accept_bi();
            EXPECT_TRUE(bi.ok());
            if (!bi) break;
            Bytes text = co_await read_all(bi->second);
            EXPECT_EQ(text, Bytes::copy_from("server " + std::to_string(i)));
            EXPECT_TRUE((co_await bi->first.write(Bytes::copy_from("reply " + std::to_string(i)))).ok());
            EXPECT_TRUE(bi->first.finish().ok());
        }
        co_await sleep_for(std::chrono::milliseconds(50));
        conn.close(0, "bye");
    });
    for (int i = 0; i < 5; ++i) {
        auto line = server.wait_line("SERVER-BI-REPLY", std::chrono::seconds(5));
        ASSERT_TRUE(line) << i;
        EXPECT_NE(line->find("reply " + std::to_string(i)), std::string::npos) << *line;
    }
}

TEST(QuicConnection, KeysAreNeverLogged) {
    // GnuTLS would write the handshake secrets to the file that SSLKEYLOGFILE names.
    std::string path = ::testing::TempDir() + "quic_keylog_" + std::to_string(::getpid()) + ".txt";
    std::remove(path.c_str());
    ::setenv("SSLKEYLOGFILE", path.c_str(), 1);
    TestServer server;
    run_coro([&]() -> asio::awaitable<void> {
        Connection conn = co_await connect_to(server.address());
        Bytes back = co_await echo(conn, Bytes::copy_from("secret"));
        EXPECT_EQ(back, Bytes::copy_from("secret"));
        conn.close(0, "bye");
    });
    ::unsetenv("SSLKEYLOGFILE");
    FILE* f = std::fopen(path.c_str(), "rb");
    long size = 0;
    if (f) {
        std::fseek(f, 0, SEEK_END);
        size = std::ftell(f);
        std::fclose(f);
        std::remove(path.c_str());
    }
    EXPECT_EQ(size, 0) << "key log written to " << path;
}

TEST(QuicConnection, StoppingTheReadSideKeepsTheSendSide) {
    TestServer server;
    run_coro([&]() -> asio::awaitable<void> {
        Connection conn = co_await connect_to(server.address());
        auto bi = co_await conn.open_bi();
        EXPECT_TRUE(bi.ok());
        if (!bi) co_return;
        EXPECT_TRUE(bi->second.stop(6).ok());
        co_await sleep_for(std::chrono::milliseconds(50));  // the server has seen the STOP_SENDING
        EXPECT_TRUE((co_await bi->first.write(Bytes::copy_from("written after "))).ok());
        EXPECT_TRUE((co_await bi->first.write(Bytes::copy_from("stopping to read"))).ok());
        EXPECT_TRUE(bi->first.finish().ok());
        co_await sleep_for(std::chrono::milliseconds(50));
        conn.close(0, "bye");
    });
    EXPECT_EQ(server.wait_line("STOP-SENDING", std::chrono::seconds(5)).value_or(""), "STOP-SENDING 0 6");
    EXPECT_EQ(server.wait_line("UNECHOED", std::chrono::seconds(5)).value_or(""),
              "UNECHOED 0 written after stopping to read");
}

TEST(QuicConnection, UnreadDataOfDroppedStreamsGivesItsCreditBack) {
    TestServer server;
    run_coro(
        [&]() -> asio::awaitable<void> {
            // A connection window of 64 KiB, and 4 x 40 KiB echoed on server streams that are dropped unread after
            // their end has arrived: the window only lasts if the dropped bytes count as consumed.
            ClientConfig config = client_config();
            config.transport.receive_window = 64 * 1024;
            config.transport.stream_receive_window = 64 * 1024;
            auto conn = co_await connect_with(config, server.address());
            for (int i = 0; i < 4; ++i) {
                auto out = co_await conn.open_uni();
                EXPECT_TRUE(out.ok());
                if (!out) co_return;
                EXPECT_TRUE((co_await out->write(random_bytes(40 * 1024, 10 + i))).ok());
                EXPECT_TRUE(out->finish().ok());
                auto in = co_await conn.accept_uni();
                EXPECT_TRUE(in.ok());
                if (!in) co_return;
                auto first = co_await in->read(1);
                EXPECT_TRUE(first.ok());
                co_await sleep_for(std::chrono::milliseconds(100));  // the rest and the end arrive, unread
            }
            Bytes data = random_bytes(40 * 1024, 20);
            Bytes back = co_await echo(conn, data);
            EXPECT_TRUE(back == data);
            conn.close(0, "bye");
        },
        std::chrono::seconds(15));
}

namespace {

// Closes the connection with its CONNECTION_CLOSE lost: what we send is dropped from just before the close until
// the close has gone, and nothing after. The connection runs on this thread: the close is sent by a handler that
// close() posts, and this coroutine resumes right behind it, before the receive loop can run again, so no packet
// of the server is answered while the drop lasts.
asio::awaitable<void> close_losing_the_close(Connection& conn, std::uint64_t code, const std::string& reason) {
    const std::uint64_t sent_before = conn.stats().udp_tx_datagrams;
    test_hooks::set_drop_every(conn, 1, 0);
    conn.close(code, reason);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    test_hooks::set_drop_every(conn, 0, 0);
    EXPECT_GT(conn.stats().udp_tx_datagrams, sent_before);  // the close was sent, and lost
}

}  // namespace

// Our CONNECTION_CLOSE is lost; the server, which keeps sending what the test asked it for, must get it again
// with its next packets, within our closing period: the server reports our code and reason. The server's sending
// is under way before we close (its first datagram has arrived) and lasts a second, far past the closing period.
TEST(QuicConnection, ClosingPeriodRepeatsALostClose) {
    struct Case {
        const char* name;
        int round_trips;          // before the close, to settle the round-trip estimate
        const char* server_sends;  // the fixture command that keeps the server sending
        int code;
        const char* reason;
    };
    const Case cases[] = {
        {"a busy server: 4 datagrams back to back every 5 ms", 0, "datagram-bursts 200 4 5 busy", 9, "closed twice"},
        // Once the round-trip estimate has settled on loopback, the closing period is well under 100 ms: a repeat
        // held back for 100 ms after the close would never go. The server's next datagram after our lost close, at
        // most 10 ms later, must already be answered.
        {"a settled round trip, one datagram every 10 ms", 30, "datagrams 100 10 late", 10, "closed early"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        run_coro([&]() -> asio::awaitable<void> {
            Connection conn = co_await connect_to(server.address());
            for (int i = 0; i < c.round_trips; ++i) {
                Bytes text = Bytes::copy_from("round trip " + std::to_string(i));
                EXPECT_EQ(co_await echo(conn, text), text);
            }
            co_await command(conn, c.server_sends);
            EXPECT_TRUE((co_await conn.read_datagram()).ok());
            co_await close_losing_the_close(conn, static_cast<std::uint64_t>(c.code), c.reason);
        });
        EXPECT_EQ(server.wait_line("TERMINATED", std::chrono::seconds(5)).value_or(""),
                  "TERMINATED " + std::to_string(c.code) + " " + c.reason);
    }
}

TEST(QuicConnection, AnotherThreadSendsDatagramsReadsStatisticsAndCloses) {
    // The other thread's calls race with the connection's own work on this thread.
    TestServer server;
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    run_coro([&]() -> asio::awaitable<void> {
        Connection conn = co_await connect_to(server.address());
        std::thread other([conn, &stop, &sent]() mutable {
            std::uint64_t last_tx = 0;
            while (!stop.load()) {
                if (conn.send_datagram(Bytes::copy_from("from the other thread")).ok()) ++sent;
                auto st = conn.stats();
                EXPECT_GE(st.udp_tx_datagrams, last_tx);  // counters only grow
                last_tx = st.udp_tx_datagrams;
                EXPECT_TRUE(conn.max_datagram_size().has_value());
                EXPECT_FALSE(conn.close_reason().has_value());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            conn.close(5, "from the other thread");
        });
        // Meanwhile this thread drives a 256 KiB echo (the server echoes every datagram too).
        Bytes data = random_bytes(256 * 1024, 40);
        Bytes back = co_await echo(conn, data);
        EXPECT_TRUE(back == data);
        stop = true;
        auto why = co_await conn.closed();
        other.join();
        EXPECT_EQ(why.kind, ConnectionError::Kind::LocallyClosed);
        EXPECT_GT(conn.stats().received_datagrams, 0u);
    });
    EXPECT_GT(sent.load(), 0);
    EXPECT_EQ(server.wait_line("TERMINATED", std::chrono::seconds(5)).value_or(""),
              "TERMINATED 5 from the other thread");
}

TEST(QuicConnection, DatagramQueueKeepsTheNewestWithinItsBounds) {
    TestServer server;
    run_coro([&]() -> asio::awaitable<void> {
        ClientConfig config = client_config();
        config.transport.max_queued_datagrams = 4;
        config.transport.max_datagram_age = std::chrono::milliseconds(100);
        auto conn = co_await connect_with(config, server.address());

        // Queued without a pause, so no flush runs in between: only the last four are kept.
        for (int i = 0; i < 20; ++i) EXPECT_TRUE(conn.send_datagram(Bytes::copy_from("d" + std::to_string(i))).ok());
        EXPECT_EQ(test_hooks::Access::queued_datagrams(conn), 4u);
        EXPECT_EQ(conn.stats().dropped_datagrams, 16u);
        std::set<std::string> echoed;
        for (int i = 0; i < 4; ++i) {
            auto d = co_await conn.read_datagram();
            EXPECT_TRUE(d.ok());
            if (d) echoed.insert(std::string(d->begin(), d->end()));
        }
        EXPECT_EQ(echoed, (std::set<std::string>{"d16", "d17", "d18", "d19"}));

        // Datagrams that waited longer than the age limit (this thread is held, so nothing is sent) are dropped.
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(conn.send_datagram(Bytes::copy_from("stale")).ok());
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_TRUE(conn.send_datagram(Bytes::copy_from("fresh")).ok());
        auto d = co_await conn.read_datagram();
        EXPECT_TRUE(d.ok());
        if (d) {
            EXPECT_EQ(*d, Bytes::copy_from("fresh"));
        }
        EXPECT_EQ(conn.stats().dropped_datagrams, 19u);
        conn.close(0, "bye");
    });
}

TEST(QuicConnection, AFloodOfDatagramsLetsStreamDataThrough) {
    // The server only counts datagrams. While the queue of datagrams is never empty, a stream still gets its
    // share of every packet: the echo completes.
    TestServer server("127.0.0.1", {"h3"}, "tests/fixtures/quic_server.py", {"--datagram-sink"});
    run_coro([&]() -> asio::awaitable<void> {
        Connection conn = co_await connect_to(server.address());
        auto ex = co_await asio::this_coro::executor;
        auto flooding = std::make_shared<bool>(true);
        auto max = conn.max_datagram_size().value_or(1000);
        asio::co_spawn(
            ex,
            [conn, flooding, max]() mutable -> asio::awaitable<void> {
                Bytes voice = random_bytes(std::min<std::size_t>(max, 1000), 50);
                while (*flooding) {
                    for (int i = 0; i < 16; ++i) (void)conn.send_datagram(voice);
                    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                }
            },
            asio::detached);
        Bytes data = random_bytes(256 * 1024, 51);
        Bytes back = co_await echo(conn, data);
        *flooding = false;
        EXPECT_TRUE(back == data);
        EXPECT_GT(conn.stats().sent_datagrams, 100u);
        conn.close(0, "bye");
    });
}

TEST(QuicConnection, AReceivedDatagramWakesOnlyItsReaders) {
    TestServer server;
    run_coro([&]() -> asio::awaitable<void> {
        Connection conn = co_await connect_to(server.address());
        // Tasks wait for a stream the server never opens.
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, [conn]() mutable -> asio::awaitable<void> { (void)co_await conn.accept_bi(); },
                       asio::detached);
        asio::co_spawn(ex, [conn]() mutable -> asio::awaitable<void> { (void)co_await conn.accept_uni(); },
                       asio::detached);
        co_await sleep_for(std::chrono::milliseconds(20));
        auto before = test_hooks::Access::wakeups(conn);
        for (int i = 0; i < 20; ++i) {
            EXPECT_TRUE(conn.send_datagram(Bytes::copy_from("ping " + std::to_string(i))).ok());
            auto d = co_await conn.read_datagram();
            EXPECT_TRUE(d.ok());
        }
        auto after = test_hooks::Access::wakeups(conn);
        EXPECT_GE(after.datagram, before.datagram + 20);
        EXPECT_EQ(after.accept_bi, before.accept_bi);
        EXPECT_EQ(after.accept_uni, before.accept_uni);
        EXPECT_EQ(after.open, before.open);
        EXPECT_EQ(after.state, before.state);
        conn.close(0, "bye");
    });
}

TEST(QuicConnection, PeerStreamsNobodyAcceptsDoNotPileUp) {
    TestServer server;
    run_coro([&]() -> asio::awaitable<void> {
        // At most two server unidirectional streams at a time; the server opens and ends fifty.
        Connection conn = co_await connect_to(server.address());
        co_await command(conn, "open-uni-many 50 streamed");
        co_await sleep_for(std::chrono::milliseconds(300));
        auto held = test_hooks::Access::held_streams(conn);
        EXPECT_LE(held.unaccepted_uni, 2u);
        // Taking them frees their places: all fifty arrive.
        for (int i = 0; i < 50; ++i) {
            auto s = co_await conn.accept_uni();
            EXPECT_TRUE(s.ok());
            if (!s) break;
            EXPECT_EQ(co_await read_all(*s), Bytes::copy_from("streamed"));
        }
        EXPECT_LE(test_hooks::Access::held_streams(conn).unaccepted_uni, 2u);
        conn.close(0, "bye");
    });
}

TEST(QuicConnection, HandshakeAnswersGoOutWithoutWaitingForATimer) {
    // The client's handshake completion leaves as soon as the server's flight has arrived: no timer (pacing by
    // the library's initial RTT guess, 333 ms) holds it back. Timer-driven packets before the handshake is
    // confirmed would only be loss recovery, and loopback loses nothing.
    TestServer server;
    run_coro([&]() -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
            Connection conn = co_await connect_to(server.address());
            EXPECT_EQ(test_hooks::Access::handshake_packets_sent_by_timer(conn), 0u) << "connection " << i;
            conn.close(0, "bye");
        }
    });
}

TEST(QuicConnection, FirstStreamWriteAfterASlowHandshakeIsNotHeldBack) {
    // On a path with a long round trip, the bytes of the handshake must not count against what follows it: the
    // first stream write (a session's set-up) leaves with the flush the write starts, not with a pacing timer
    // a good part of a round trip later.
    TestServer server;
    run_coro([&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            DelayingRelay relay(server.address(), std::chrono::milliseconds(30));
            Connection conn = co_await connect_to(relay.address());
            Bytes data = random_bytes(200, static_cast<std::uint32_t>(i));
            EXPECT_EQ(co_await echo(conn, data), data);
            EXPECT_EQ(test_hooks::Access::paced_stream_holds(conn), 0u) << "connection " << i;
            conn.close(0, "bye");
        }
    });
}

TEST(QuicConnection, FirstStreamWritesLeaveInTheDatagramThatFinishesTheHandshake) {
    // What is written as soon as our side of the handshake is done (a session's request) goes with our Finished:
    // the server takes both in one datagram instead of waiting a round trip, or taking a datagram more.
    TestServer server;
    run_coro([&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            Connection conn = co_await connect_to(server.address());
            Bytes data = random_bytes(300, static_cast<std::uint32_t>(i));
            EXPECT_EQ(co_await echo(conn, data), data);
            EXPECT_EQ(server.wait_line("STREAM-WITH-HANDSHAKE", std::chrono::seconds(5)).value_or(""),
                      "STREAM-WITH-HANDSHAKE 0")
                << "connection " << i;
            conn.close(0, "bye");
        }
    });
}

TEST(QuicConnection, TheAcknowledgementOfTheConfirmationRidesOnTheNextRequest) {
    // The set-up of a session: a request with our Finished, and the next one as soon as its answer is in. The
    // server confirms the handshake meanwhile; its packets are acknowledged by that next request, not by a
    // packet of their own that the server would take first. (That request comes within a few milliseconds of
    // the confirmation on loopback; a loaded machine may miss that now and then, so one connection of five
    // is enough.)
    TestServer server;
    int third = 0;
    run_coro([&]() -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
            Connection conn = co_await connect_to(server.address());
            EXPECT_EQ(co_await echo(conn, Bytes::copy_from("first")), Bytes::copy_from("first"));
            EXPECT_EQ(co_await echo(conn, Bytes::copy_from("second")), Bytes::copy_from("second"));
            auto first = server.wait_line("STREAM-DATAGRAM 0 ", std::chrono::seconds(5));
            auto second = server.wait_line("STREAM-DATAGRAM 4 ", std::chrono::seconds(5));
            EXPECT_EQ(first.value_or(""), "STREAM-DATAGRAM 0 2");  // after our Initial, with our Finished
            if (second.value_or("") == "STREAM-DATAGRAM 4 3") ++third;
            conn.close(0, "bye");
        }
    });
    EXPECT_GE(third, 1) << "connections whose second request was the next datagram the server took";
}

TEST(QuicConnection, PathProbesWaitUntilTheSetUpIsOver) {
    // Path MTU probes are packets the server takes before the session's first requests: they wait a while after
    // the handshake, and then the path's larger datagrams still come into use.
    TestServer server;
    run_coro([&]() -> asio::awaitable<void> {
        Connection conn = co_await connect_to(server.address());
        EXPECT_EQ(co_await echo(conn, Bytes::copy_from("set-up")), Bytes::copy_from("set-up"));
        EXPECT_EQ(co_await echo(conn, Bytes::copy_from("join")), Bytes::copy_from("join"));
        const auto early = conn.max_datagram_size().value_or(0);
        EXPECT_FALSE(server.wait_line("LARGE-DATAGRAM", std::chrono::milliseconds(100)))
            << "a probe went out with the set-up";
        std::size_t later = early;
        for (int i = 0; i < 40 && later <= early; ++i) {
            co_await sleep_for(std::chrono::milliseconds(100));
            (void)co_await echo(conn, Bytes::copy_from("later"));
            later = conn.max_datagram_size().value_or(0);
        }
        EXPECT_GT(later, early) << "the path's larger datagrams never came into use";
        EXPECT_TRUE(server.wait_line("LARGE-DATAGRAM", std::chrono::seconds(1)));
        conn.close(0, "bye");
    });
}

TEST(QuicConnection, AFastFlowOfDatagramsIsReadInBatches) {
    // Many voices at once (here 4 datagrams every millisecond): the receive loop reads what came during a short
    // pause instead of waking for every arrival, and every datagram is still read. The datagrams that arrive
    // during a pause do not wake the thread either: it sleeps about once per read, not once per arrival.
    TestServer server;
    auto thread_sleeps = [] {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return static_cast<long>(usage.ru_nvcsw);
    };
    const int bursts = 200, size = 4;
    long passes = 0, sleeps = 0;
    run_coro([&]() -> asio::awaitable<void> {
        Connection conn = co_await connect_to(server.address());
        co_await sleep_for(std::chrono::milliseconds(50));  // the handshake's last timers have run
        co_await command(conn, "datagram-bursts " + std::to_string(bursts) + " " + std::to_string(size) + " 1 v");
        const auto passes_before = test_hooks::Access::read_passes(conn);
        long sleeps_before = 0;
        for (int i = 0; i < bursts * size; ++i) {
            auto d = co_await conn.read_datagram();
            EXPECT_TRUE(d.ok());
            if (!d) break;
            if (i == 0) sleeps_before = thread_sleeps();
        }
        sleeps = thread_sleeps() - sleeps_before;
        passes = static_cast<long>(test_hooks::Access::read_passes(conn) - passes_before);
        conn.close(0, "bye");
    });
    const auto sent = server.wait_line("BURSTS-SENT", std::chrono::seconds(5));
    ASSERT_TRUE(sent.has_value());
    const int late = std::stoi(sent->substr(sent->rfind(' ') + 1));
    SCOPED_TRACE("reads " + std::to_string(passes) + ", sleeps " + std::to_string(sleeps) + " while " +
                 std::to_string(bursts) + " bursts arrived, " + std::to_string(late) + " of them sent late");
    // About one read per 2 ms pause; waking for every arrival reads about once per burst. A server that could not
    // keep its pace (a loaded machine) leaves gaps in the flow, after which the loop reads each arrival again
    // until the flow is steady: then the count of reads tells nothing.
    if (late <= bursts / 10) {
        EXPECT_LE(passes, bursts * 3 / 4);  // a gap of a whole pause now and then
    }
    // About one sleep per read (and one in a while for a timer); woken by the arrivals during the pauses, the
    // thread sleeps three or four times per read.
    EXPECT_LE(sleeps, passes * 3 / 2 + 10);
}

TEST(QuicConnection, AStreamOfDatagramsIsAcknowledgedWithoutATimerPerPacket) {
    // A receiver that only listens to a voice stream (a datagram every 20 ms) on a short path: the library would
    // acknowledge each packet on its own after an eighth of the RTT, a timer wake-up and an ACK-only packet per
    // packet received. Delayed up to max_ack_delay, every second packet's ACK goes out as it arrives and the timer
    // stays quiet.
    // The thread also runs a slow timer of its own, as the connection pool's thread does: the connection's timer
    // moved later must not leave the thread's clock set for the old time.
    // A pair's ACK is due 21 ms after its first packet's arrival, 1 ms after the next one should arrive. A sender
    // that runs late (a loaded machine), or this thread coming round to the next packet only after that, leaves
    // the first packet's ACK to the timer: a packet sent by the timer, and a sleep, more. The server reports
    // those: ACKs of one packet alone that reached it a whole spacing (20 ms) or more after it sent the packet.
    // Counted are the packets the timer sends and the times the thread sleeps, not the timer's waits that fire:
    // one for the library's pacing after a packet we sent may fire with nothing to send (on a loaded machine the
    // server's slow answers make our RTT estimate long, and that pacing with it).
    TestServer server;
    const int count = 40;
    long timer_packets = 0, wakeups = 0, sent = 0, sleeps = 0;
    auto thread_sleeps = [] {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_nvcsw;
    };
    run_coro([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto ticking = std::make_shared<bool>(true);
        asio::co_spawn(
            ex,
            [ticking]() -> asio::awaitable<void> {
                while (*ticking) co_await sleep_for(std::chrono::milliseconds(500));
            },
            asio::detached);
        Connection conn = co_await connect_to(server.address());
        co_await sleep_for(std::chrono::milliseconds(50));  // the handshake's last timers have run
        co_await command(conn, "ack-watch");
        co_await command(conn, "datagrams " + std::to_string(count) + " 20 voice");
        co_await sleep_for(std::chrono::milliseconds(20));  // the commands' own packets are acknowledged
        const auto timer_packets_before = test_hooks::Access::packets_sent_by_timer(conn);
        const auto wakeups_before = test_hooks::Access::timer_wakeups(conn);
        const auto sent_before = conn.stats().udp_tx_datagrams;
        const auto sleeps_before = thread_sleeps();
        for (int i = 0; i < count; ++i) {
            auto d = co_await conn.read_datagram();
            EXPECT_TRUE(d.ok());
            if (!d) break;
        }
        sleeps = thread_sleeps() - sleeps_before;
        timer_packets = static_cast<long>(test_hooks::Access::packets_sent_by_timer(conn) - timer_packets_before);
        wakeups = static_cast<long>(test_hooks::Access::timer_wakeups(conn) - wakeups_before);
        sent = static_cast<long>(conn.stats().udp_tx_datagrams - sent_before);
        co_await sleep_for(std::chrono::milliseconds(50));  // the last acknowledgement has left
        co_await command(conn, "ack-report");
        *ticking = false;
        conn.close(0, "bye");
    });
    auto report = read_ack_report(server);
    ASSERT_TRUE(report.has_value());
    const auto datagrams = report->of("datagram");
    SCOPED_TRACE(report->text + "packets sent by the timer " + std::to_string(timer_packets) +
                 " (its waits that fired " + std::to_string(wakeups) + "), packets sent " + std::to_string(sent) +
                 ", sleeps " + std::to_string(sleeps));
    EXPECT_EQ(datagrams.packets, count);
    // ACKs that a late packet forced out by the timer.
    const auto forced = datagrams.lone_waited;
    EXPECT_LE(timer_packets, count / 4 + forced) << "packets the timer sent while " << count << " datagrams arrived";
    EXPECT_LE(sent, count * 3 / 4 + forced) << "packets sent while " << count << " datagrams arrived";
    // About one sleep per datagram (some more for the slow timer and the server's other packets); a stale
    // clock adds one for every second datagram.
    EXPECT_LE(sleeps, count * 3 / 2 + forced) << "times the thread slept while " << count << " datagrams arrived";
}

TEST(QuicConnection, OnALongerPathTheTimerStaysQuietAfterEachAcknowledgement) {
    // A voice stream on a path with a round trip (20 ms): after each packet of ours, the library's pacing names a
    // time a little ahead (tens of microseconds for an ACK); the library lets a packet go that early anyway, so
    // the timer must not fire for it, with nothing to send.
    TestServer server("127.0.0.1", {"h3"}, "tests/fixtures/quic_server.py", {"--delay", "20"});
    const int count = 40;
    long idle = 0, wakeups = 0, sent = 0;
    run_coro([&]() -> asio::awaitable<void> {
        Connection conn = co_await connect_to(server.address());
        for (int i = 0; i < 5; ++i) {  // the round-trip estimate settles
            Bytes text = Bytes::copy_from("round trip " + std::to_string(i));
            EXPECT_EQ(co_await echo(conn, text), text);
        }
        co_await command(conn, "datagrams " + std::to_string(count) + " 20 voice");
        co_await sleep_for(std::chrono::milliseconds(60));  // the commands' own packets are acknowledged
        const auto idle_before = test_hooks::Access::brief_idle_timer_wakeups(conn);
        const auto wakeups_before = test_hooks::Access::timer_wakeups(conn);
        const auto sent_before = conn.stats().udp_tx_datagrams;
        for (int i = 0; i < count; ++i) {
            auto d = co_await conn.read_datagram();
            EXPECT_TRUE(d.ok());
            if (!d) break;
        }
        idle = static_cast<long>(test_hooks::Access::brief_idle_timer_wakeups(conn) - idle_before);
        wakeups = static_cast<long>(test_hooks::Access::timer_wakeups(conn) - wakeups_before);
        sent = static_cast<long>(conn.stats().udp_tx_datagrams - sent_before);
        conn.close(0, "bye");
    });
    // An ACK for every second datagram; the pacing after each would fire the timer about count / 2 times, each a
    // few tens of microseconds after it was set.
    EXPECT_LE(idle, 2) << "brief timer waits that fired and sent nothing while " << count
                       << " datagrams arrived (of " << wakeups << " waits that fired; " << sent << " packets sent)";
}

TEST(QuicConnection, DataHeldByPacingLeavesWhenAnAcknowledgementGoesFirst) {
    // On a path with a round trip (40 ms) the library paces a burst of ours over several milliseconds, and a
    // message written meanwhile waits for that pacing time. When an acknowledgement falls due first (the
    // library's own delay after a voice datagram, an eighth of the round trip), the library writes that ACK
    // alone. Should the thread then be kept from running until the pacing time is all but over (a loaded machine
    // does that now and then; here a test hook does it every time), the message must still go at once: nothing
    // else would send it before the next packet arrives, the server's answer to the burst a round trip later.
    // The server sends datagrams in pairs, 5 ms apart: the first comes after the server's ACKs of our last burst,
    // a gap the library acknowledges at once; the second's acknowledgement waits. The burst and the message
    // follow the second. Counted are the flushes that left data the congestion window lets go with no wake-up of
    // this thread planned for it.
    TestServer server("127.0.0.1", {"h3"}, "tests/fixtures/quic_server.py", {"--delay", "40"});
    const int pairs = 12;
    const Bytes bursts = random_bytes(1 << 20, 60);  // made beforehand: each burst follows its datagram at once
    long stranded = 0, held = 0, holds = 0, sent = 0;
    run_coro([&]() -> asio::awaitable<void> {
        Connection conn = co_await connect_to(server.address());
        for (int i = 0; i < 5; ++i) {  // the round-trip estimate settles
            Bytes text = Bytes::copy_from("round trip " + std::to_string(i));
            EXPECT_EQ(co_await echo(conn, text), text);
        }
        // The server does not echo a stream whose reading side we stopped (the commands below, round trips on
        // the same path, follow our STOP_SENDING).
        auto bi = co_await conn.open_bi();
        if (!bi) throw std::runtime_error("open_bi failed");
        auto& [sink, unread] = *bi;
        EXPECT_TRUE(unread.stop(1).ok());
        auto ex = co_await asio::this_coro::executor;
        // Both series start from commands that leave together: the server takes them at once.
        RecvStream first = co_await send_command(conn, "datagrams " + std::to_string(pairs) + " 100 first");
        RecvStream second = co_await send_command(conn, "after 5 datagrams " + std::to_string(pairs) + " 100 second");
        for (RecvStream* reply : {&first, &second}) EXPECT_EQ(co_await read_all(*reply), Bytes::copy_from("ok\n"));
        const auto stranded_before = test_hooks::Access::stranded_flushes(conn);
        const auto held_before = test_hooks::Access::paced_stream_holds(conn);
        const auto holds_before = test_hooks::Access::send_holds_within_slack(conn);
        const auto sent_before = conn.stats().udp_tx_datagrams;
        for (int i = 0; i < 2 * pairs; ++i) {
            auto d = co_await conn.read_datagram();
            EXPECT_TRUE(d.ok());
            if (!d) break;
            if (*d != Bytes::copy_from("second")) continue;
            // A burst of a third of the congestion window, paced over about a quarter of the round trip: twice
            // the library's delay of an acknowledgement.
            const std::size_t burst = std::clamp<std::size_t>(conn.stats().cwnd / 3, 4000, bursts.size());
            EXPECT_TRUE((co_await sink.write(bursts.slice(0, burst))).ok());
            co_await asio::post(ex, asio::use_awaitable);  // the flush that sends it
            EXPECT_TRUE((co_await sink.write(Bytes::copy_from("message " + std::to_string(i)))).ok());
            co_await asio::post(ex, asio::use_awaitable);  // the flush that pacing holds back
            test_hooks::Access::hold_after_next_send(conn, std::chrono::milliseconds(50));
        }
        stranded = static_cast<long>(test_hooks::Access::stranded_flushes(conn) - stranded_before);
        held = static_cast<long>(test_hooks::Access::paced_stream_holds(conn) - held_before);
        holds = static_cast<long>(test_hooks::Access::send_holds_within_slack(conn) - holds_before);
        sent = static_cast<long>(conn.stats().udp_tx_datagrams - sent_before);
        conn.close(0, "bye");
    });
    SCOPED_TRACE(std::to_string(held) + " flushes held back by pacing, " + std::to_string(holds) +
                 " acknowledgements alone while the pacing ran out, " + std::to_string(sent) + " packets sent");
    EXPECT_GE(held, pairs / 2) << "messages that pacing held back";
    // The second of a pair is acknowledged at once now and then (a packet of the server's came between).
    EXPECT_GE(holds, pairs / 3) << "acknowledgements that went alone while a message waited for its pacing";
    EXPECT_EQ(stranded, 0) << "flushes that left sendable data behind with no wake-up planned";
}

TEST(QuicConnection, DelayedAcknowledgementsLeaveWellWithinTheAnnouncedDelay) {
    // An acknowledgement the library delays must leave within the max_ack_delay we announce, counted from the
    // packet's arrival, with 3 ms to spare, and the ACK Delay it states stays within that too. Only where this
    // thread was kept from running when its timer was due (a loaded machine) may one leave later, by as much.
    // The server sends one way first: trains of a dozen packets (enough for the receive loop to read in batches,
    // with its pauses), a lone packet 1 to 5 ms after each, which may wait out a pause unread, and another in the
    // quiet halfway to the next train. Then it echoes datagrams that reach this thread while it is busy with
    // other work for 10 ms: each waits that long unread, and its acknowledgement is still due from its arrival.
    // The server reports, for the packets we acknowledged on their own (the delayed ACKs), how long after sending
    // each the ACK arrived, by the kernel's clocks (which a server kept from running does not skew), and the ACK
    // Delays it read. (A packet acknowledged at once with the next one waited only for this thread to read it.)
    TestServer server;
    const int trains = 30, size = 12, echoes = 12;
    const auto busy = std::chrono::milliseconds(10);
    std::chrono::nanoseconds lateness{0};
    run_coro([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Connection conn = co_await connect_to(server.address());
        co_await sleep_for(std::chrono::milliseconds(50));  // the handshake's last timers have run
        co_await command(conn, "ack-watch");
        co_await command(conn, "stream-trains " + std::to_string(trains) + " " + std::to_string(size) + " 60");
        // Nothing is read meanwhile (the stream's window holds it all): reading gives credit back, and a packet
        // carrying that may take an acknowledgement along before its timer.
        co_await sleep_for(std::chrono::milliseconds(trains * 60 + 100));
        for (int i = 0; i < echoes; ++i) {
            const auto sent = conn.stats().udp_tx_datagrams;
            EXPECT_TRUE(conn.send_datagram(Bytes::copy_from("busy " + std::to_string(i))).ok());
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (conn.stats().udp_tx_datagrams == sent && std::chrono::steady_clock::now() < give_up) {
                co_await asio::post(ex, asio::use_awaitable);  // the flush that sends it
            }
            std::this_thread::sleep_for(busy);  // the echo comes meanwhile
            auto echo = co_await conn.read_datagram();
            EXPECT_TRUE(echo.ok());
            co_await sleep_for(std::chrono::milliseconds(50));  // its acknowledgement has left
        }
        lateness = test_hooks::Access::longest_timer_lateness(conn);
        co_await command(conn, "ack-report");
        auto in = co_await conn.accept_uni();
        EXPECT_TRUE(in.ok());
        if (!in) co_return;
        Bytes all = co_await read_all(*in);
        EXPECT_EQ(all.size(), static_cast<std::size_t>(trains * (size + 2) * 1000 + 3));
        conn.close(0, "bye");
    });
    auto report = read_ack_report(server);
    ASSERT_TRUE(report.has_value());
    const long late_us = static_cast<long>(lateness.count() / 1000);
    SCOPED_TRACE(report->text + "longest timer lateness " + std::to_string(late_us) + " us");
    const auto announced = report->announced;
    EXPECT_EQ(announced, 25000);
    const auto stream = report->of("stream");
    const auto echoed = report->of("echo");
    EXPECT_GE(stream.timer_frames, 3) << "acknowledgements of the stream sent by the timer";
    EXPECT_EQ(echoed.packets, echoes);
    EXPECT_GE(echoed.lone, echoes / 2) << "echoes acknowledged on their own";
    EXPECT_LT(report->longest_wait(), announced - 3000 + late_us) << "longest wait for a delayed acknowledgement (us)";
    EXPECT_LT(stream.median_timer_delay, announced - 3000 + late_us) << "median ACK Delay of timer ACKs (us)";
    EXPECT_LT(report->largest_delay(), announced - 3000 + late_us) << "largest ACK Delay (us)";
}
