// The texts and debug forms of QUIC connection set-up errors.
#include "vask/common/net/quic/connect_error.h"

#include "vask/common/text.h"

namespace vask::common::quic {

std::string debug_quoted(const std::string& s) { return text::quoted(s); }

// Renders as `Os { code: <value>, category: "<name>", message: "<text>" }`, with the category name
// and message quoted by text::quoted.
std::string io_error_debug(const std::error_code& ec) {
    return "Os { code: " + std::to_string(ec.value()) + ", category: " + debug_quoted(ec.category().name()) +
           ", message: " + debug_quoted(ec.message()) + " }";
}

// Each factory fixes the kind together with its payload: nothing, a start error, a connection
// error, a string, or an error_code. The accessors that text() and debug() use read the payload
// belonging to that kind.
ConnectError ConnectError::unreachable() { return ConnectError(Kind::Unreachable, std::monostate{}); }
ConnectError ConnectError::quic_connect(ConnectStartError error) {
    return ConnectError(Kind::QuicConnect, std::move(error));
}
ConnectError ConnectError::quic_connection(ConnectionError error) {
    return ConnectError(Kind::QuicConnection, std::move(error));
}
ConnectError ConnectError::quic_configuration(std::string detail) {
    return ConnectError(Kind::QuicConfiguration, std::move(detail));
}
ConnectError ConnectError::tls_handshake(std::string reason) {
    return ConnectError(Kind::TlsHandshake, std::move(reason));
}
ConnectError ConnectError::invalid_server_name(std::error_code error) {
    return ConnectError(Kind::InvalidServerName, error);
}
ConnectError ConnectError::io(std::error_code error) { return ConnectError(Kind::IO, error); }

// QuicConfiguration always yields the fixed text that `validate` reports, whatever detail it
// carries. InvalidServerName and IO both give the error_code's system message. A value outside the
// enum gives an empty string.
std::string ConnectError::text() const {
    switch (kind_) {
        case Kind::Unreachable:
            return "network unreachable";
        case Kind::QuicConnect:
            return start_error().text();
        case Kind::QuicConnection:
            return connection_error().text();
        case Kind::QuicConfiguration:
            return "value exceeds supported bounds";
        case Kind::TlsHandshake:
            return "failed to secure connection because " + reason();
        case Kind::InvalidServerName:
        case Kind::IO:
            return io_error().message();
    }
    return {};
}

// Unlike text(), QuicConfiguration here shows its stored detail, quoted. InvalidServerName and IO
// wrap the full error_code form from io_error_debug.
std::string ConnectError::debug() const {
    switch (kind_) {
        case Kind::Unreachable:
            return "Unreachable";
        case Kind::QuicConnect:
            return "QuicConnect(" + debug_quoted(start_error().text()) + ")";
        case Kind::QuicConnection:
            return "QuicConnection(" + connection_error().debug() + ")";
        case Kind::QuicConfiguration:
            return "QuicConfiguration(" + debug_quoted(reason()) + ")";
        case Kind::TlsHandshake:
            return "TlsHandshake(" + debug_quoted(reason()) + ")";
        case Kind::InvalidServerName:
            return "InvalidServerName(" + io_error_debug(io_error()) + ")";
        case Kind::IO:
            return "IO(" + io_error_debug(io_error()) + ")";
    }
    return {};
}

}  // namespace vask::common::quic
