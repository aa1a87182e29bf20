// Why a QUIC connection could not be set up: resolution, socket, start or handshake. The session layer wraps
// it into its own error of connection and session set-up.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

#include "vask/common/net/quic/errors.h"

namespace vask::common::quic {

class ConnectError {
public:
    enum class Kind {
        Unreachable,        // "network unreachable"
        QuicConnect,        // the transport refused to start the connection: its text
        QuicConnection,     // the connection failed, was closed, reset or timed out: its text
        QuicConfiguration,  // "value exceeds supported bounds"
        TlsHandshake,       // "failed to secure connection because " + reason
        InvalidServerName,  // resolution failed: the I/O error's text
        IO,                 // socket or endpoint failure: the I/O error's text
    };

    static ConnectError unreachable();
    static ConnectError quic_connect(ConnectStartError error);
    static ConnectError quic_connection(ConnectionError error);
    static ConnectError quic_configuration(std::string detail);
    static ConnectError tls_handshake(std::string reason);
    static ConnectError invalid_server_name(std::error_code error);
    static ConnectError io(std::error_code error);

    Kind kind() const { return kind_; }
    // Payload accessors (valid for the matching kind only).
    const ConnectStartError& start_error() const { return std::get<ConnectStartError>(payload_); }
    const ConnectionError& connection_error() const { return std::get<ConnectionError>(payload_); }
    const std::error_code& io_error() const { return std::get<std::error_code>(payload_); }
    const std::string& reason() const { return std::get<std::string>(payload_); }  // TlsHandshake, QuicConfiguration

    std::string text() const;
    // The variant name and, in brackets, its payload: "QuicConnection(TimedOut)", "IO(Os { code: 98, ... })".
    std::string debug() const;

private:
    using Payload = std::variant<std::monostate, ConnectStartError, ConnectionError, std::string, std::error_code>;
    ConnectError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    Payload payload_;
};

// "\"text\"" with quotes and backslashes escaped, as debug forms show texts.
std::string debug_quoted(const std::string& text);
// The debug form of an operating-system I/O error: Os { code: 98, category: "system", message: "..." }.
std::string io_error_debug(const std::error_code& error);

}  // namespace vask::common::quic
