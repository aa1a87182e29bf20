#include "vask/common/net/quic/connect_error.h"

namespace vask::common::quic {

namespace {

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string io_debug(const std::error_code& ec) {
    return "Os { code: " + std::to_string(ec.value()) + ", category: " + quoted(ec.category().name()) +
           ", message: " + quoted(ec.message()) + " }";
}

}  // namespace

SessionError SessionError::rejected(std::optional<std::string> status) {
    SessionError e;
    e.kind_ = Kind::Rejected;
    e.status_ = std::move(status);
    return e;
}
SessionError SessionError::connection(ConnectionError error) {
    SessionError e;
    e.kind_ = Kind::Connection;
    e.connection_ = std::move(error);
    return e;
}
SessionError SessionError::write(WriteError error) {
    SessionError e;
    e.kind_ = Kind::Write;
    e.write_ = std::move(error);
    return e;
}
SessionError SessionError::frame(std::string text, std::string debug) {
    SessionError e;
    e.kind_ = Kind::Frame;
    e.frame_text_ = std::move(text);
    e.frame_debug_ = std::move(debug);
    return e;
}

std::string SessionError::text() const {
    switch (kind_) {
        case Kind::Rejected:
            return status_ ? "Some(" + quoted(*status_) + ")" : "None";
        case Kind::Connection:
            return connection_.text();
        case Kind::Write:
            return write_.text();
        case Kind::Frame:
            return frame_text_;
    }
    return {};
}

std::string SessionError::debug() const {
    switch (kind_) {
        case Kind::Rejected:
            return "Rejected(" + text() + ")";
        case Kind::Connection:
            return "Connection(" + connection_.debug() + ")";
        case Kind::Write:
            return "Write(" + quoted(write_.text()) + ")";
        case Kind::Frame:
            return "Frame(" + frame_debug_ + ")";
    }
    return {};
}

ConnectError ConnectError::unreachable() { return ConnectError(Kind::Unreachable, std::monostate{}); }
ConnectError ConnectError::quic_connect(ConnectStartError error) { return ConnectError(Kind::QuicConnect, std::move(error)); }
ConnectError ConnectError::quic_connection(ConnectionError error) {
    return ConnectError(Kind::QuicConnection, std::move(error));
}
ConnectError ConnectError::quic_configuration(std::string detail) {
    return ConnectError(Kind::QuicConfiguration, std::move(detail));
}
ConnectError ConnectError::web_transport(SessionError error) { return ConnectError(Kind::WebTransport, std::move(error)); }
ConnectError ConnectError::tls_handshake(std::string reason) { return ConnectError(Kind::TlsHandshake, std::move(reason)); }
ConnectError ConnectError::main_stream() { return ConnectError(Kind::MainStream, std::monostate{}); }
ConnectError ConnectError::invalid_server_name(std::error_code error) {
    return ConnectError(Kind::InvalidServerName, error);
}
ConnectError ConnectError::io(std::error_code error) { return ConnectError(Kind::IO, error); }
ConnectError ConnectError::wrong_session_id(std::uint64_t id) { return ConnectError(Kind::WrongSessionId, id); }
ConnectError ConnectError::invalid_path(std::string path) { return ConnectError(Kind::InvalidPath, std::move(path)); }

std::string ConnectError::text() const {
    switch (kind_) {
        case Kind::Unreachable:
            return "network unreachable";
        case Kind::QuicConnect:
            return std::get<ConnectStartError>(payload_).text();
        case Kind::QuicConnection:
            return connection_error().text();
        case Kind::QuicConfiguration:
            return "value exceeds supported bounds";
        case Kind::WebTransport:
            return session_error().text();
        case Kind::TlsHandshake:
            return "failed to secure connection because " + reason();
        case Kind::MainStream:
            return "failed to acquire main stream";
        case Kind::InvalidServerName:
        case Kind::IO:
            return io_error().message();
        case Kind::WrongSessionId:
            return "webtransport session id was not 0 but " + std::to_string(session_id());
        case Kind::InvalidPath:
            return "'" + reason() + "' can not be encoded as path";
    }
    return {};
}

std::string ConnectError::debug() const {
    switch (kind_) {
        case Kind::Unreachable:
            return "Unreachable";
        case Kind::QuicConnect:
            return "QuicConnect(" + quoted(std::get<ConnectStartError>(payload_).text()) + ")";
        case Kind::QuicConnection:
            return "QuicConnection(" + connection_error().debug() + ")";
        case Kind::QuicConfiguration:
            return "QuicConfiguration(" + quoted(reason()) + ")";
        case Kind::WebTransport:
            return "WebTransport(" + session_error().debug() + ")";
        case Kind::TlsHandshake:
            return "TlsHandshake(" + quoted(reason()) + ")";
        case Kind::MainStream:
            return "MainStream";
        case Kind::InvalidServerName:
            return "InvalidServerName(" + io_debug(io_error()) + ")";
        case Kind::IO:
            return "IO(" + io_debug(io_error()) + ")";
        case Kind::WrongSessionId:
            return "WrongSessionId(" + std::to_string(session_id()) + ")";
        case Kind::InvalidPath:
            return "InvalidPath(" + quoted(reason()) + ")";
    }
    return {};
}

}  // namespace vask::common::quic
