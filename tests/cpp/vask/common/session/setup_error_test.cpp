// Session set-up errors (their texts and debug forms, QUIC failures passing through unchanged) and the QUIC
// client configuration of HTTP/3-style connections.
#include <gtest/gtest.h>

#include "vask/common/net/h3/client_config.h"
#include "vask/common/session/setup_error.h"

namespace vask::common::session {
namespace {

TEST(SetupError, Texts) {
    EXPECT_EQ(SetupError::wrong_session_id(4).text(), "webtransport session id was not 0 but 4");
    EXPECT_EQ(SetupError::wrong_session_id(4).debug(), "WrongSessionId(4)");
    EXPECT_EQ(SetupError::invalid_path("/x").text(), "'/x' can not be encoded as path");
    EXPECT_EQ(SetupError::invalid_path("/x").reason(), "/x");
    EXPECT_EQ(SetupError::main_stream().text(), "failed to acquire main stream");
    EXPECT_EQ(SetupError::web_transport(SessionError::rejected(std::nullopt)).text(), "None");
    EXPECT_EQ(SetupError::web_transport(SessionError::rejected("404")).text(), "Some(\"404\")");
    EXPECT_EQ(SessionError::rejected("404").debug(), "Rejected(Some(\"404\"))");
    EXPECT_EQ(SessionError::frame(h3::FrameError::unknown(7)).text(), "unknown frame of type 0x07");
    EXPECT_EQ(SessionError::frame(h3::FrameError::incomplete(0)).debug(), "Frame(Incomplete(0))");
    quic::ConnectionError closed{quic::ConnectionError::Kind::ApplicationClosed, 7, "bye"};
    EXPECT_EQ(SetupError::web_transport(SessionError::connection(closed)).text(), closed.text());
    quic::ConnectionError timed_out{quic::ConnectionError::Kind::TimedOut, 0, ""};
    EXPECT_EQ(SetupError::web_transport(SessionError::connection(timed_out)).text(), "timed out");
    EXPECT_EQ(SetupError::web_transport(SessionError::connection(timed_out)).debug(),
              "WebTransport(Connection(TimedOut))");
}

TEST(SetupError, QuicFailuresPassThroughUnchanged) {
    struct Case {
        quic::ConnectError error;
        SetupError::Kind kind;
    } cases[] = {
        {quic::ConnectError::unreachable(), SetupError::Kind::Unreachable},
        {quic::ConnectError::quic_connect(quic::ConnectStartError{"no socket"}), SetupError::Kind::QuicConnect},
        {quic::ConnectError::quic_connection(quic::ConnectionError{quic::ConnectionError::Kind::TimedOut, 0, ""}),
         SetupError::Kind::QuicConnection},
        {quic::ConnectError::quic_configuration("x"), SetupError::Kind::QuicConfiguration},
        {quic::ConnectError::tls_handshake("bad alert"), SetupError::Kind::TlsHandshake},
        {quic::ConnectError::invalid_server_name(std::make_error_code(std::errc::invalid_argument)),
         SetupError::Kind::InvalidServerName},
        {quic::ConnectError::io(std::make_error_code(std::errc::address_in_use)), SetupError::Kind::IO},
    };
    for (const auto& c : cases) {
        SetupError e = c.error;
        EXPECT_EQ(e.kind(), c.kind) << c.error.debug();
        EXPECT_EQ(e.text(), c.error.text());
        EXPECT_EQ(e.debug(), c.error.debug());
    }
    EXPECT_EQ(SetupError(quic::ConnectError::tls_handshake("bad alert")).reason(), "bad alert");
    EXPECT_EQ(SetupError::quic_connection(quic::ConnectionError{quic::ConnectionError::Kind::TimedOut, 0, ""}).text(),
              "timed out");
}

TEST(ClientConfig, OffersH3AndTwoServerUnidirectionalStreams) {
    const auto& config = h3::client_config();
    EXPECT_EQ(&config, &h3::client_config());
    EXPECT_EQ(config.tls.alpn, std::vector<std::string>{"h3"});
    EXPECT_EQ(config.tls.verifier, tls::VerifierKind::NoVerify);
    EXPECT_EQ(config.transport.max_concurrent_uni_streams, 2u);
    // One server stream per room: a connection serves at least a thousand rooms.
    EXPECT_GE(config.transport.max_concurrent_bidi_streams, 1000u);
    // A quiet connection is kept up well inside its idle time-out, and a vanished server noticed within 20 s.
    EXPECT_LE(config.transport.max_idle_timeout, std::chrono::seconds(20));
    EXPECT_GT(config.transport.keep_alive_interval.count(), 0);
    EXPECT_LE(config.transport.keep_alive_interval * 3, config.transport.max_idle_timeout);
    EXPECT_TRUE(config.transport.validate().ok());
}

}  // namespace
}  // namespace vask::common::session
