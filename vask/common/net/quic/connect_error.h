// Why a QUIC connection or its session could not be set up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "vask/common/net/quic/connection.h"

namespace vask::common::quic {

// Why the session request on an established connection failed.
class SessionError {
public:
    enum class Kind { Rejected, Connection, Write, Frame };

    // The server answered without a 2xx: its `:status` value, when it sent one.
    static SessionError rejected(std::optional<std::string> status);
    static SessionError connection(ConnectionError error);
    static SessionError write(WriteError error);
    // A frame error of the HTTP/3-style layer, kept as its display text and debug form (the frame layer sits
    // above this library).
    static SessionError frame(std::string text, std::string debug);

    Kind kind() const { return kind_; }
    const std::optional<std::string>& status() const { return status_; }
    const ConnectionError& connection_error() const { return connection_; }
    const WriteError& write_error() const { return write_; }

    std::string text() const;
    std::string debug() const;

private:
    Kind kind_ = Kind::Rejected;
    std::optional<std::string> status_;
    ConnectionError connection_;
    WriteError write_;
    std::string frame_text_;
    std::string frame_debug_;
};

// Why a connection or session could not be set up. Variants in this order.
class ConnectError {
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

    static ConnectError unreachable();
    static ConnectError quic_connect(ConnectStartError error);
    static ConnectError quic_connection(ConnectionError error);
    static ConnectError quic_configuration(std::string detail);
    static ConnectError web_transport(SessionError error);
    static ConnectError tls_handshake(std::string reason);
    static ConnectError main_stream();
    static ConnectError invalid_server_name(std::error_code error);
    static ConnectError io(std::error_code error);
    static ConnectError wrong_session_id(std::uint64_t id);
    static ConnectError invalid_path(std::string path);

    Kind kind() const { return kind_; }
    // Payload accessors (valid for the matching kind only).
    const ConnectionError& connection_error() const { return std::get<ConnectionError>(payload_); }
    const SessionError& session_error() const { return std::get<SessionError>(payload_); }
    const std::error_code& io_error() const { return std::get<std::error_code>(payload_); }
    const std::string& reason() const { return std::get<std::string>(payload_); }  // TlsHandshake, InvalidPath,
                                                                                   // QuicConfiguration
    std::uint64_t session_id() const { return std::get<std::uint64_t>(payload_); }

    std::string text() const;
    std::string debug() const;

private:
    using Payload = std::variant<std::monostate, ConnectStartError, ConnectionError, SessionError, std::string,
                                 std::error_code, std::uint64_t>;
    ConnectError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    Payload payload_;
};

}  // namespace vask::common::quic
