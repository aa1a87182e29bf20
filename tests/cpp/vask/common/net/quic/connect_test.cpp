// Connection set-up: address order, the race of attempts, error texts, and the TLS configurations.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "tests/cpp/support/run_coro.h"
#include "tests/cpp/support/test_config.h"
#include "tests/cpp/support/test_server.h"
#include "vask/common/net/quic/connect.h"
#include "vask/common/async/select_first_ok.h"
#include "vask/common/log.h"
#include "vask/common/log_target.h"
#include "vask/common/net/tls/tls.h"

using namespace vask::common;
using namespace vask::common::quic;
using kavo_test::client_config;
using kavo_test::run_coro;
using kavo_test::TestServer;
using udp = asio::ip::udp;

namespace {

// Builds a UDP endpoint from address text, on port 4433 unless a port is given; make_address
// throws if the text is not an address.
udp::endpoint ep(const char* addr, std::uint16_t port = 4433) { return udp::endpoint(asio::ip::make_address(addr), port); }

}  // namespace

// Each case pins the exact order interleave_addresses leaves in place. In every case with an IPv4
// address, the result starts with IPv4. Input that is already alternating, of one family only,
// single or empty comes back unchanged.
TEST(QuicConnect, InterleavesAddressFamilies) {
    struct Case {
        std::vector<const char*> in, out;
    };
    const char* v4a = "10.0.0.1";
    const char* v4b = "10.0.0.2";
    const char* v4c = "10.0.0.3";
    const char* v6a = "fd00::1";
    const char* v6b = "fd00::2";
    std::vector<Case> cases{
        {{v6a, v6b, v4a, v4b}, {v4a, v6b, v4b, v6a}},
        {{v4a, v4b, v4c, v6a}, {v4a, v6a, v4c, v4b}},
        {{v4a, v6a, v4b, v6b}, {v4a, v6a, v4b, v6b}},
        {{v6a, v6b}, {v6a, v6b}},
        {{v4a}, {v4a}},
        {{}, {}},
    };
    // Both lists are built through ep, so they differ only in order, and EXPECT_EQ compares them
    // element by element.
    for (const auto& c : cases) {
        std::vector<udp::endpoint> addrs, want;
        for (auto* a : c.in) addrs.push_back(ep(a));
        for (auto* a : c.out) want.push_back(ep(a));
        interleave_addresses(addrs);
        EXPECT_EQ(addrs, want);
    }
    // IPv6 text is bracketed so that the port's colon stays separable from the address's own
    // colons; IPv4 text is not.
    EXPECT_EQ(address_text(ep("::1", 5)), "[::1]:5");
    EXPECT_EQ(address_text(ep("1.2.3.4", 5)), "1.2.3.4:5");
}

// These pin the user-facing texts. quic_configuration ignores its argument in the text.
// quic_connection passes the connection error's text through. io uses the error code's own
// message, while its debug form starts with "IO(".
TEST(QuicConnect, ErrorTexts) {
    EXPECT_EQ(ConnectError::unreachable().text(), "network unreachable");
    EXPECT_EQ(ConnectError::tls_handshake("bad alert").text(), "failed to secure connection because bad alert");
    EXPECT_EQ(ConnectError::quic_configuration("x").text(), "value exceeds supported bounds");
    ConnectionError closed{ConnectionError::Kind::ApplicationClosed, 7, "bye"};
    EXPECT_EQ(ConnectError::quic_connection(closed).text(), closed.text());
    auto io = ConnectError::io(std::make_error_code(std::errc::address_in_use));
    EXPECT_EQ(io.text(), std::make_error_code(std::errc::address_in_use).message());
    EXPECT_EQ(io.debug().rfind("IO(", 0), 0u);
}

// Maps to TlsHandshake only for the pairs given here: ConnectionClosed with 0x178 and
// TransportError with 0x12a. The reason of the first becomes the tail of the text.
TEST(QuicConnect, HandshakeErrorMapsTlsAlerts) {
    auto tls = handshake_error(ConnectionError{ConnectionError::Kind::ConnectionClosed, 0x178, "no ALPN"});
    EXPECT_EQ(tls.kind(), ConnectError::Kind::TlsHandshake);
    EXPECT_EQ(tls.text(), "failed to secure connection because no ALPN");
    auto local = handshake_error(ConnectionError{ConnectionError::Kind::TransportError, 0x12a, "Bad certificate"});
    EXPECT_EQ(local.kind(), ConnectError::Kind::TlsHandshake);
    // The kind counts as well as the code: 0x178 under ApplicationClosed still maps to
    // QuicConnection, as do another close code and a timeout. The streamed debug text names the
    // case that failed.
    for (auto e : {ConnectionError{ConnectionError::Kind::ConnectionClosed, 0x200, ""},
                   ConnectionError{ConnectionError::Kind::ApplicationClosed, 0x178, ""},
                   ConnectionError{ConnectionError::Kind::TimedOut, 0, ""}}) {
        EXPECT_EQ(handshake_error(e).kind(), ConnectError::Kind::QuicConnection) << e.debug();
    }
}

// The ALPN list keeps its given order. Verification is off and the transport keeps its defaults,
// which must pass validate(). A receive window of 1<<62 must fail it.
TEST(QuicConnect, ClientConfiguration) {
    const auto config = build_client_config({"proto-a", "proto-b"});
    EXPECT_EQ(config.tls.alpn, (std::vector<std::string>{"proto-a", "proto-b"}));
    EXPECT_EQ(config.tls.verifier, tls::VerifierKind::NoVerify);
    EXPECT_EQ(config.transport.max_concurrent_uni_streams, TransportConfig{}.max_concurrent_uni_streams);
    EXPECT_TRUE(config.transport.validate().ok());
    TransportConfig bad;
    bad.receive_window = 1ull << 62;
    EXPECT_FALSE(bad.validate().ok());
}

// From these cases: when the second argument is true, the result is NoVerifier whatever the third
// is. Second false with third true wraps the system verifier so that the hostname is ignored. Both
// false gives the plain system verifier with TLS 1.3 then 1.2, SNI on and no key log.
TEST(Tls, ClientConfigChoosesVerifier) {
    EXPECT_EQ(tls::client_config({"h3"}, true, false).verifier_debug(), "NoVerifier");
    EXPECT_EQ(tls::client_config({"h3"}, true, true).verifier_debug(), "NoVerifier");
    EXPECT_EQ(tls::client_config({"http/1.1"}, false, true).verifier_debug(),
              "IgnoreHostname { verifier: SystemVerifier }");
    auto system = tls::client_config({"http/1.1", "x"}, false, false);
    EXPECT_EQ(system.verifier, tls::VerifierKind::System);
    EXPECT_EQ(system.alpn, (std::vector<std::string>{"http/1.1", "x"}));
    EXPECT_EQ(system.versions, (std::vector<tls::Version>{tls::Version::Tls13, tls::Version::Tls12}));
    EXPECT_TRUE(system.enable_sni);
    EXPECT_FALSE(system.key_log);
    // The scheme list is compared whole, so adding, removing or reordering an entry fails this.
    const auto& schemes = tls::NoVerifier::supported_schemes();
    EXPECT_EQ(schemes, (std::vector<std::uint16_t>{0x0201, 0x0203, 0x0401, 0x0403, 0x0501, 0x0503, 0x0601, 0x0603,
                                                   0x0804, 0x0805, 0x0806, 0x0807, 0x0808}));
}

namespace {

using R = Result<int, std::string>;

// Waits d, then yields r. If the wait is cancelled, async_wait throws system_error. The flag is
// set only when a pointer was given, and the rethrow lets the canceller see the attempt end by
// cancellation rather than by a value.
asio::awaitable<R> after(std::chrono::milliseconds d, R r, bool* cancelled = nullptr) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    try {
        co_await t.async_wait(asio::use_awaitable);
    } catch (const std::system_error&) {
        if (cancelled) *cancelled = true;
        throw;
    }
    co_return r;
}

}  // namespace

// Timeline: the failure at 5 ms does not end the race, the success at 20 ms wins with 3, and the
// 2000 ms attempt must be cancelled. This is checked only after run_coro returns.
TEST(SelectFirstOk, FirstSuccessWinsAndCancelsTheRest) {
    bool slow_cancelled = false;
    run_coro([&]() -> asio::awaitable<void> {
        std::vector<asio::awaitable<R>> attempts;
        attempts.push_back(after(std::chrono::milliseconds(2000), R(1), &slow_cancelled));
        attempts.push_back(after(std::chrono::milliseconds(5), fail(std::string("early error"))));
        attempts.push_back(after(std::chrono::milliseconds(20), R(3)));
        auto r = co_await select_first_ok(std::move(attempts));
        EXPECT_TRUE(r.ok());
        if (r) {
            EXPECT_EQ(*r, 3);
        }
    });
    EXPECT_TRUE(slow_cancelled);
}

// When every attempt fails, the result is the failure that arrived last in time (60 ms, position
// 0), not the last by position.
TEST(SelectFirstOk, AllFailGivesTheLastFailureInTime) {
    run_coro([&]() -> asio::awaitable<void> {
        std::vector<asio::awaitable<R>> attempts;
        attempts.push_back(after(std::chrono::milliseconds(60), fail(std::string("late, position 0"))));
        attempts.push_back(after(std::chrono::milliseconds(5), fail(std::string("early, position 1"))));
        auto r = co_await select_first_ok(std::move(attempts));
        EXPECT_FALSE(r.ok());
        if (!r) {
            EXPECT_EQ(r.error(), "late, position 0");
        }
    });
}

namespace {

// Counts the datagrams waiting in the socket's kernel buffer without blocking. The loop stops at
// the first error, which is would_block once the buffer is empty, so the socket is left emptied
// for the next count.
std::size_t drain(udp::socket& socket) {
    std::array<std::uint8_t, 2048> buf;
    std::size_t packets = 0;
    socket.non_blocking(true);
    std::error_code ec;
    while (socket.receive(asio::buffer(buf), 0, ec) > 0 && !ec) ++packets;
    return packets;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// The race against silent addresses ahead of a live one: connected after the live address's head start
// (50 ms per position) plus one handshake, with the silent attempts cancelled.
asio::awaitable<void> race_silent_first(std::vector<udp::socket*> silent, udp::endpoint live) {
    auto start = std::chrono::steady_clock::now();
    std::vector<udp::endpoint> addresses;
    for (auto* s : silent) addresses.push_back(s->local_endpoint());
    addresses.push_back(live);
    auto r = co_await connect_addresses(std::string("localhost"), addresses, client_config());
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.ok());
    if (!r) co_return;
    EXPECT_EQ(r->remote_address(), live);
    // Each silent address ahead of the live one delays its start by 50 ms; with two silent
    // sockets, at least 100 ms must pass.
    EXPECT_GE(elapsed, std::chrono::milliseconds(50) * silent.size());
    // This bound sits below the roughly one-second retransmission, so a win that waited for a
    // silent attempt to time out or resend fails.
    EXPECT_LT(elapsed, std::chrono::milliseconds(1000));
    // The losing attempts sent their Initial packets to the silent sockets (and, being dropped, at most a closing
    // packet), then stopped: a live attempt would repeat its Initial after about a second.
    co_await sleep_for(std::chrono::milliseconds(100));
    // Within 100 ms each silent socket must have received at least the Initial of its attempt.
    for (auto* s : silent) EXPECT_GE(drain(*s), 1u);
    // 1500 ms covers a retransmission, so any packet arriving after this wait means a losing
    // attempt is still running.
    co_await sleep_for(std::chrono::milliseconds(1500));
    for (auto* s : silent) EXPECT_EQ(drain(*s), 0u) << "the attempt of a silent address was not cancelled";
    r->close(0, "bye");
}

}  // namespace

// Runs with one and two silent addresses; SCOPED_TRACE tells the two runs apart in failure output.
TEST(QuicConnect, SilentFirstAddressLosesTheRace) {
    // Sockets that never answer stand in for addresses that swallow the handshake; with two of them the live
    // address is at position 2 and wins while positions 0 and 1 are still handshaking.
    for (std::size_t silent_count : {1u, 2u}) {
        SCOPED_TRACE(silent_count);
        TestServer server;
        // This context is never run, so nothing reads the silent sockets; their packets wait in
        // the kernel until drain counts them.
        asio::io_context silent_io;
        std::vector<std::unique_ptr<udp::socket>> sockets;
        std::vector<udp::socket*> silent;
        for (std::size_t i = 0; i < silent_count; ++i) {
            auto loopback = udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
            sockets.push_back(std::make_unique<udp::socket>(silent_io, loopback));
            silent.push_back(sockets.back().get());
        }
        run_coro([&]() { return race_silent_first(silent, server.address()); });
        // The fixture logs the winning handshake with its negotiated ALPN.
        EXPECT_EQ(server.wait_line("HANDSHAKE", std::chrono::seconds(5)).value_or(""), "HANDSHAKE h3");
    }
}

// Covers a literal address, a name that resolves, and two names that cannot.
TEST(QuicConnect, ResolvesNamesAndReportsFailures) {
    TestServer server;
    run_coro([&]() -> asio::awaitable<void> {
        auto ok = co_await connect("127.0.0.1", server.port(), client_config());
        EXPECT_TRUE(ok.ok());
        if (ok) ok->close(0, "bye");
        // A name: its IPv4 address is tried first, and the server listens there.
        auto named = co_await connect("localhost", server.port(), client_config());
        EXPECT_TRUE(named.ok());
        if (named) {
            EXPECT_EQ(named->remote_address(), server.address());
            named->close(0, "bye");
        }

        // Names under .invalid never resolve; both this and the empty name must fail as
        // InvalidServerName rather than as a connection error.
        auto unknown = co_await connect("no-such-host.invalid", 4433, client_config());
        EXPECT_FALSE(unknown.ok());
        if (!unknown) {
            EXPECT_EQ(unknown.error().kind(), ConnectError::Kind::InvalidServerName);
        }
        auto empty = co_await connect("", 4433, client_config());
        EXPECT_FALSE(empty.ok());
        if (!empty) {
            EXPECT_EQ(empty.error().kind(), ConnectError::Kind::InvalidServerName);
        }
    });
}

// Pins the default limit at 10 s, then uses a 300 ms limit against a socket that never answers.
// The expected outcome is a QuicConnection error whose text equals that of a TimedOut
// ConnectionError.
TEST(QuicConnect, TimeLimitDropsEveryAttempt) {
    EXPECT_EQ(kConnectTimeout, std::chrono::seconds(10));
    asio::io_context silent_io;
    udp::socket silent(silent_io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    run_coro([&]() -> asio::awaitable<void> {
        auto r = co_await connect_with_timeout("127.0.0.1", silent.local_endpoint().port(), client_config(),
                                               std::chrono::milliseconds(300));
        EXPECT_FALSE(r.ok());
        if (!r) {
            EXPECT_EQ(r.error().kind(), ConnectError::Kind::QuicConnection) << r.error().debug();
            EXPECT_EQ(r.error().text(), (ConnectionError{ConnectionError::Kind::TimedOut, 0, ""}.text()));
        }
        // Nothing goes on after the limit: the attempt was dropped with the call.
        co_await sleep_for(std::chrono::milliseconds(100));
        // The first drain discards what was sent before the limit. The second, 1500 ms later, must
        // find nothing, which shows the attempt stopped with the call.
        drain(silent);
        co_await sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(drain(silent), 0u);
    });
}

namespace {

// Accepts every level down to Trace and keeps only lines for the connect log target, each as
// "LEVEL message". The mutex guards lines against writes from another thread while the test reads
// them.
class CaptureSink : public vask::common::log::Sink {
public:
    vask::common::log::Level min_level() const override { return vask::common::log::Level::Trace; }
    void write(vask::common::log::Level level, std::string_view target, std::string_view message) override {
        std::lock_guard lock(mu);
        if (target == vask::common::log_target("vask_common::quic::connect")) {
            lines.push_back(std::string(vask::common::log::level_name(level)) + " " + std::string(message));
        }
    }
    std::mutex mu;
    std::vector<std::string> lines;
};

}  // namespace

TEST(QuicConnect, LogsEachStep) {
    auto sink = std::make_shared<CaptureSink>();
    // The sink is process-wide, so it is cleared again before any checks run; otherwise later
    // tests would keep writing into it.
    vask::common::log::set_sink(sink);
    TestServer server;
    TestServer wrong_alpn("127.0.0.1", {"other"});
    run_coro([&]() -> asio::awaitable<void> {
        auto ok = co_await connect("127.0.0.1", server.port(), client_config());
        EXPECT_TRUE(ok.ok());
        if (ok) ok->close(0, "bye");
        auto refused = co_await connect("127.0.0.1", wrong_alpn.port(), client_config());
        EXPECT_FALSE(refused.ok());
    });
    vask::common::log::set_sink(nullptr);
    // Lines are matched by prefix only, because the local port and the TLS failure reason vary
    // from run to run.
    std::string at = "'127.0.0.1' at 127.0.0.1:";
    std::string p = std::to_string(server.port()), q = std::to_string(wrong_alpn.port());
    std::vector<std::string> want_prefixes{
        "DEBUG trying to resolve '127.0.0.1:" + p + "'",
        "DEBUG resolved '127.0.0.1' to 127.0.0.1:" + p,
        "TRACE trying to establish connection to " + at + p,
        "TRACE created endpoint with local address 0.0.0.0:",
        "TRACE established connection to " + at + p,
        "DEBUG trying to resolve '127.0.0.1:" + q + "'",
        "DEBUG resolved '127.0.0.1' to 127.0.0.1:" + q,
        "TRACE trying to establish connection to " + at + q,
        "TRACE created endpoint with local address 0.0.0.0:",
        "TRACE connecting to " + at + q + " failed; failed to secure connection because ",
    };
    std::lock_guard lock(sink->mu);
    // Ten lines exactly: five for the successful connect and five for the refused one.
    ASSERT_EQ(sink->lines.size(), want_prefixes.size()) << ::testing::PrintToString(sink->lines);
    for (std::size_t i = 0; i < want_prefixes.size(); ++i) {
        // rfind with a start of 0 returns 0 only when the line starts with the prefix.
        EXPECT_EQ(sink->lines[i].rfind(want_prefixes[i], 0), 0u) << sink->lines[i];
    }
    // Compared in full: anything after the address would mean the name resolved to more than one
    // address.
    EXPECT_EQ(sink->lines[1], want_prefixes[1]);  // nothing after the one address
}
