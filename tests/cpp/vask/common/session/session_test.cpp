// The control stream, the session request and server-opened streams against the test server over real QUIC.
#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <set>
#include <sstream>

#include "tests/cpp/support/session_harness.h"
#include "tests/cpp/support/test_util.h"
#include "vask/common/net/h3/error_code.h"
#include "vask/common/session/request.h"
#include "vask/common/session/uni_streams.h"

namespace vask::common::session {
namespace {

using h3_test::Harness;
using quic::Connection;

std::string session_path(const std::string& scenario) {
    auto path = client_path("https://server.test/" + scenario, "0.0.1", "client-1");
    EXPECT_TRUE(path.ok());
    return path.ok() ? *path : "/";
}

// Connects, starts the control task and performs the session request for the scenario.
asio::awaitable<Result<std::pair<std::uint64_t, quic::SendStream>, SetupError>> start(
    Harness& h, const std::string& scenario, Connection* out = nullptr) {
    Connection conn = co_await h.connect();
    if (out) *out = conn;
    asio::co_spawn(co_await asio::this_coro::executor, uni_streams::run_control(conn), asio::detached);
    h3::HeaderMap headers;
    headers.append("origin", "null");
    co_return co_await request::open_session(conn, session_path(scenario), std::move(headers));
}

TEST(Session, EstablishedWithExactControlStreamAndConnectRequest) {
    Harness h;
    Connection conn;
    quic::SendStream request_send;
    h.run([&]() -> asio::awaitable<void> {
        auto session = co_await start(h, "ok", &conn);
        EXPECT_TRUE(session.ok()) << (session.ok() ? "" : session.error().text());
        if (session.ok()) {
            EXPECT_EQ(session->first, 0u);
            request_send = std::move(session->second);
        }
    });
    auto control = h.line("CLIENT-CONTROL");
    ASSERT_TRUE(control);
    EXPECT_EQ(*control, "CLIENT-CONTROL 0004170801330180ffd27701ab60374201c0000000c671706a01");
    auto connect = h.line("CONNECT");
    ASSERT_TRUE(connect);
    // Decoded by pylsqpack: the pseudo-headers in order, then the one regular field.
    EXPECT_EQ(*connect,
              "CONNECT [[\":method\", \"CONNECT\"], [\":scheme\", \"https\"], [\":authority\", \".\"], [\":path\", "
              "\"/ok?version=0.0.1&platform=x86_64-linux&uid=client-1\"], [\":protocol\", \"webtransport\"], "
              "[\"origin\", \"null\"]]");
    // The control stream stays open while the connection lives.
    h.settle();
    EXPECT_FALSE(h.server().wait_line("CLIENT-UNI-END", std::chrono::milliseconds(50)));
    EXPECT_FALSE(conn.close_reason());
    // The first close of a connection wins; later ones (another task's, say) change nothing.
    conn.close(0, "bye");
    conn.close(h3::error_code::closed_critical_stream, "control stream closed");
    auto end = h.line("TERMINATED");
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, "TERMINATED 0 bye");
}

struct Misbehaviour {
    const char* scenario;
    std::uint64_t code;
    const char* reason;
};

class ControlStream : public ::testing::TestWithParam<Misbehaviour> {};

TEST_P(ControlStream, MisbehaviourClosesTheConnection) {
    const auto& c = GetParam();
    Harness h;
    h.run([&]() -> asio::awaitable<void> { (void)co_await start(h, c.scenario); });
    auto end = h.line("TERMINATED");
    ASSERT_TRUE(end) << c.scenario;
    EXPECT_EQ(*end, "TERMINATED " + std::to_string(c.code) + " " + c.reason) << c.scenario;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ControlStream,
    ::testing::Values(Misbehaviour{"reserved-first", 0x109, "first frame must be a valid settings frame"},
                      Misbehaviour{"repeat-id", 0x109, "first frame must be a valid settings frame"},
                      Misbehaviour{"cut-settings", 0x109, "first frame must be a valid settings frame"},
                      Misbehaviour{"empty-control", 0x109, "first frame must be a valid settings frame"},
                      Misbehaviour{"no-datagram", 0x10A, "datagrams must be enabled"},
                      Misbehaviour{"goaway", 0x105, "received unknown frame in control stream"},
                      Misbehaviour{"reserved-then-data", 0x105, "received forbidden frame in control stream"},
                      Misbehaviour{"headers-on-control", 0x105, "received forbidden frame in control stream"},
                      Misbehaviour{"bad-headers-frame", 0x106, "unexpected error"},
                      Misbehaviour{"control-end", 0x104, "control stream closed"},
                      Misbehaviour{"second-control", 0x103, "multiple control streams per connection"},
                      Misbehaviour{"close-session", 0x100, "webtransport session was closed"}),
    [](const auto& param_info) {
        std::string name = param_info.param.scenario;
        for (auto& ch : name) {
            if (ch == '-') ch = '_';
        }
        return name;
    });

TEST(Session, StreamsTheClientStopsLeaveTheConnectionUp) {
    struct Case {
        const char* scenario;
        std::uint64_t stopped_code;
    } cases[] = {{"odd-uni", 0x103}, {"encoder-data", 0x102}};
    for (const auto& c : cases) {
        Harness h;
        Connection conn;
        h.run([&]() -> asio::awaitable<void> {
            auto session = co_await start(h, c.scenario, &conn);
            EXPECT_TRUE(session.ok()) << c.scenario;
        });
        auto stop = h.line("STOP-SENDING");
        ASSERT_TRUE(stop) << c.scenario;
        EXPECT_EQ(stop->substr(stop->rfind(' ') + 1), std::to_string(c.stopped_code)) << c.scenario;
        h.settle();
        EXPECT_FALSE(conn.close_reason()) << c.scenario;
    }
}

TEST(Session, DraftDatagramSettingAloneIsAccepted) {
    Harness h;
    Connection conn;
    h.run([&]() -> asio::awaitable<void> {
        auto session = co_await start(h, "draft4", &conn);
        EXPECT_TRUE(session.ok());
    });
    h.settle();
    EXPECT_FALSE(conn.close_reason());
}

TEST(Session, RefusedAnswers) {
    struct Case {
        const char* scenario;
        const char* status;  // nullptr: no status
    } cases[] = {{"status-201", "201"}, {"status-2000", "2000"}, {"settings-answer", "444"}, {"no-status", nullptr}};
    for (const auto& c : cases) {
        Harness h;
        h.run([&]() -> asio::awaitable<void> {
            auto session = co_await start(h, c.scenario);
            EXPECT_FALSE(session.ok()) << c.scenario;
            if (session.ok()) co_return;
            const auto& e = session.error();
            EXPECT_EQ(e.kind(), SetupError::Kind::WebTransport) << c.scenario;
            EXPECT_EQ(e.session_error().kind(), SessionError::Kind::Rejected) << c.scenario;
            if (c.status) {
                EXPECT_EQ(e.session_error().status(), std::optional<std::string>(c.status)) << c.scenario;
            } else {
                EXPECT_FALSE(e.session_error().status()) << c.scenario;
            }
        });
    }
}

// A connection the server closes before its answer came whole fails the request with that close, whether the
// answer had not begun or was cut; a request stream that merely ends is an incomplete frame.
TEST(Session, AnswerCutShortByTheConnectionOrTheStream) {
    const quic::ConnectionError stopping{quic::ConnectionError::Kind::ApplicationClosed, 0, "server stopping"};
    struct Case {
        const char* scenario;
        SessionError::Kind kind;
        std::string text;
    } cases[] = {
        {"close-on-request", SessionError::Kind::Connection, "closed by peer: application error 0: server stopping"},
        {"close-after-settings", SessionError::Kind::Connection,
         "closed by peer: application error 0: server stopping"},
        {"close-mid-answer", SessionError::Kind::Connection, "closed by peer: application error 0: server stopping"},
        {"end-before-answer", SessionError::Kind::Frame, "not enough data in buffer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        Harness h;
        h.run([&]() -> asio::awaitable<void> {
            auto session = co_await start(h, c.scenario);
            EXPECT_FALSE(session.ok());
            if (session.ok()) co_return;
            const auto& e = session.error();
            EXPECT_EQ(e.kind(), SetupError::Kind::WebTransport);
            if (e.kind() != SetupError::Kind::WebTransport) co_return;
            EXPECT_EQ(e.session_error().kind(), c.kind) << e.debug();
            EXPECT_EQ(e.text(), c.text);
            if (c.kind == SessionError::Kind::Connection) {
                EXPECT_EQ(e.session_error().connection_error().debug(), stopping.debug());
            }
        });
    }
}

TEST(Session, ServerOpenedStreamsAreSortedOut) {
    Harness h;
    std::optional<std::pair<quic::SendStream, quic::RecvStream>> session_stream;
    Bytes after_signal;
    h.run([&]() -> asio::awaitable<void> {
        Connection conn;
        auto session = co_await start(h, "push-streams", &conn);
        EXPECT_TRUE(session.ok());
        session_stream = co_await request::handle_stream(conn, request::session_id);
        EXPECT_TRUE(session_stream);
        if (session_stream) {
            auto data = co_await session_stream->second.read_exact(12);
            EXPECT_TRUE(data.ok());
            if (data.ok()) after_signal = *data;
        }
    });
    auto ids = h.line("PUSH-STREAMS");
    ASSERT_TRUE(ids);
    std::istringstream in(ids->substr(std::string("PUSH-STREAMS ").size()));
    std::uint64_t wrong, request, cut, bad, data, good;
    in >> wrong >> request >> cut >> bad >> data >> good;
    // The signal for another session is reset with H3_REQUEST_REJECTED.
    auto reset = h.line("STREAM-RESET");
    ASSERT_TRUE(reset);
    EXPECT_EQ(*reset, "STREAM-RESET " + std::to_string(wrong) + " " + std::to_string(h3::error_code::request_rejected));
    // A request gets 421 (decoded by pylsqpack) and is stopped with H3_NO_ERROR.
    auto answer = h.line("PUSH-ANSWER");
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "PUSH-ANSWER " + std::to_string(request) + " [[\":status\", \"421\"]]");
    std::set<std::string> stops;
    while (auto stop = h.line("STOP-SENDING", std::chrono::milliseconds(500))) stops.insert(*stop);
    auto stopped = [&](std::uint64_t id, std::uint64_t code) {
        return stops.count("STOP-SENDING " + std::to_string(id) + " " + std::to_string(code)) == 1;
    };
    EXPECT_TRUE(stopped(request, h3::error_code::no_error));
    // A first frame that does not decode, or is neither HEADERS nor the signal: H3_REQUEST_INCOMPLETE. (The stream
    // that ended inside its first frame is stopped too, which after its FIN sends nothing.)
    EXPECT_TRUE(stopped(bad, h3::error_code::request_incomplete));
    EXPECT_TRUE(stopped(data, h3::error_code::request_incomplete));
    for (const auto& stop : stops) {
        EXPECT_NE(stop.rfind("STOP-SENDING " + std::to_string(good) + " ", 0), 0u) << "the session stream is kept";
    }
    // The session's own stream is handed out, positioned behind its signal.
    ASSERT_TRUE(session_stream);
    EXPECT_EQ(session_stream->second.id(), good);
    EXPECT_EQ(after_signal, Bytes::copy_from("after-signal"));
}

TEST(SessionPath, BuildsThePathFromTheUri) {
    const std::string tail = "?version=0.0.1&platform=" + std::string(client_platform()) + "&uid=u";
    EXPECT_EQ(client_platform(), "x86_64-linux");
    struct Case {
        const char* uri;
        std::string path;
    } cases[] = {
        {"https://example.org", "/" + tail},
        {"https://example.org/", "/" + tail},
        {"https://example.org:4433/sfu", "/sfu" + tail},
        {"https://example.org/a?x=1", "/a" + tail},
        {"https://example.org?x=1", "/" + tail},
        {"example.org:443", "/" + tail},
        {"/relative/p?q", "/relative/p" + tail},
    };
    for (const auto& c : cases) {
        auto p = client_path(c.uri, "0.0.1", "u");
        ASSERT_TRUE(p.ok()) << c.uri;
        EXPECT_EQ(*p, c.path) << c.uri;
    }
    auto bad = client_path("https://example.org/a\x01?b", "0.0.1", "u");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), SetupError::Kind::InvalidPath);
    EXPECT_EQ(bad.error().reason(), "/a\x01?b");
    EXPECT_TRUE(client_path("https://example.org/a\tb", "0.0.1", "u").ok());
    EXPECT_FALSE(client_path("https://example.org/", "0.0.1", "u\n").ok());
}

TEST(SessionAnswer, JudgesTheFirstFrame) {
    h3::PseudoHeaders ok;
    ok.status = "200";
    EXPECT_TRUE(judge_session_answer(h3::Frame::headers(ok)).ok());
    auto ended = judge_session_answer(std::nullopt);
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().kind(), SessionError::Kind::Frame);
    auto error = judge_session_answer(Result<h3::Frame, h3::FrameError>(fail(h3::FrameError::unknown(7))));
    ASSERT_FALSE(error.ok());
    EXPECT_EQ(error.error().kind(), SessionError::Kind::Frame);
    auto data = judge_session_answer(h3::Frame::data(Bytes::copy_from("x")));
    ASSERT_FALSE(data.ok());
    EXPECT_EQ(data.error().status(), std::optional<std::string>("444"));
}

}  // namespace
}  // namespace vask::common::session
