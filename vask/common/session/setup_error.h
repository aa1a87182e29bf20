// Why a connection or its WebTransport-style session could not be set up: the QUIC layer's own failures, kept
// as they are, and the failures of the session request, the main stream and the session path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "vask/common/net/h3/frame.h"
#include "vask/common/net/quic/connect_error.h"
#include "vask/common/net/quic/errors.h"

namespace vask::common::session {

// Why the session request on an established connection failed.
class SessionError {
public:
    enum class Kind { Rejected, Connection, Write, Frame };

    // The server answered without status "200": its `:status` value, when it sent one.
    static SessionError rejected(std::optional<std::string> status);
    // The connection failed before the answer came, or the answer did not come in time (TimedOut).
    static SessionError connection(quic::ConnectionError error);
    static SessionError write(quic::WriteError error);
    static SessionError frame(h3::FrameError error);

    Kind kind() const { return kind_; }
    const std::optional<std::string>& status() const { return status_; }
    const quic::ConnectionError& connection_error() const { return connection_; }
    const quic::WriteError& write_error() const { return write_; }
    const h3::FrameError& frame_error() const { return frame_; }

    // Rejected: "None" or Some("404"); the others: the wrapped error's text.
    std::string text() const;
    // "Rejected(Some(\"404\"))", "Connection(TimedOut)", "Write(\"...\")", "Frame(Incomplete(0))".
    std::string debug() const;

private:
    Kind kind_ = Kind::Rejected;
    std::optional<std::string> status_;
    quic::ConnectionError connection_;
    quic::WriteError write_;
    h3::FrameError frame_;
};

// Why a connection or session could not be set up. Variants in this order; the debug form prints the variant
// name and, in brackets, the payload's own debug form.
class SetupError {
public:
    enum class Kind {
        Unreachable,
        QuicConnect,
        QuicConnection,
        QuicConfiguration,
        WebTransport,
        TlsHandshake,
        MainStream,
        InvalidServerName,
        IO,
        WrongSessionId,
        InvalidPath,
    };

    // A failure of the QUIC layer, with its variant, text and debug form unchanged.
    SetupError(quic::ConnectError error);  // NOLINT: implicit, so QUIC failures pass straight through
    static SetupError quic_connection(quic::ConnectionError error);
    static SetupError web_transport(SessionError error);
    static SetupError main_stream();
    static SetupError wrong_session_id(std::uint64_t id);
    static SetupError invalid_path(std::string path);

    Kind kind() const { return kind_; }
    // Payload accessors (valid for the matching kind only).
    const quic::ConnectError& quic_error() const { return std::get<quic::ConnectError>(payload_); }  // QUIC kinds
    const quic::ConnectionError& connection_error() const { return quic_error().connection_error(); }  // QuicConnection
    const SessionError& session_error() const { return std::get<SessionError>(payload_); }
    // TlsHandshake and QuicConfiguration: the QUIC layer's reason; InvalidPath: the URI's path and query.
    const std::string& reason() const;
    std::uint64_t session_id() const { return std::get<std::uint64_t>(payload_); }

    std::string text() const;
    std::string debug() const;

private:
    using Payload = std::variant<std::monostate, quic::ConnectError, SessionError, std::string, std::uint64_t>;
    SetupError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    Payload payload_;
};

}  // namespace vask::common::session
