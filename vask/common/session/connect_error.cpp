// The texts and debug forms of session set-up errors.
#include "vask/common/session/connect_error.h"

namespace vask::common::h3 {

namespace {

// Maps each QUIC connect-error kind to the ConnectError kind of the same name, so a wrapped
// quic::ConnectError keeps its category. WebTransport, MainStream, WrongSessionId and InvalidPath
// never come out of this mapping; they are set only by their own factories.
ConnectError::Kind kind_of(quic::ConnectError::Kind kind) {
    switch (kind) {
        case quic::ConnectError::Kind::Unreachable:
            return ConnectError::Kind::Unreachable;
        case quic::ConnectError::Kind::QuicConnect:
            return ConnectError::Kind::QuicConnect;
        case quic::ConnectError::Kind::QuicConnection:
            return ConnectError::Kind::QuicConnection;
        case quic::ConnectError::Kind::QuicConfiguration:
            return ConnectError::Kind::QuicConfiguration;
        case quic::ConnectError::Kind::TlsHandshake:
            return ConnectError::Kind::TlsHandshake;
        case quic::ConnectError::Kind::InvalidServerName:
            return ConnectError::Kind::InvalidServerName;
        case quic::ConnectError::Kind::IO:
            return ConnectError::Kind::IO;
    }
    // Reached only for a value outside the enumerators the switch lists; such a value is reported
    // as IO.
    return ConnectError::Kind::IO;
}

}  // namespace

// Each factory starts from a default SessionError and fills only the member that belongs to its
// kind. text and debug read only that member, chosen by kind_.
SessionError SessionError::rejected(std::optional<std::string> status) {
    SessionError e;
    e.kind_ = Kind::Rejected;
    e.status_ = std::move(status);
    return e;
}
SessionError SessionError::connection(quic::ConnectionError error) {
    SessionError e;
    e.kind_ = Kind::Connection;
    e.connection_ = std::move(error);
    return e;
}
SessionError SessionError::write(quic::WriteError error) {
    SessionError e;
    e.kind_ = Kind::Write;
    e.write_ = std::move(error);
    return e;
}
SessionError SessionError::frame(FrameError error) {
    SessionError e;
    e.kind_ = Kind::Frame;
    e.frame_ = std::move(error);
    return e;
}

std::string SessionError::text() const {
    switch (kind_) {
        case Kind::Rejected:
            // A Rejected status is shown in an optional-like form: a status "404" gives "Some(" +
            // the status quoted by quic::debug_quoted + ")", and no status gives "None".
            return status_ ? "Some(" + quic::debug_quoted(*status_) + ")" : "None";
        case Kind::Connection:
            return connection_.text();
        case Kind::Write:
            return write_.text();
        case Kind::Frame:
            return frame_.to_string();
    }
    return {};
}

std::string SessionError::debug() const {
    switch (kind_) {
        case Kind::Rejected:
            // Reuses text(), so Rejected always wraps either "None" or the Some(...) form.
            return "Rejected(" + text() + ")";
        case Kind::Connection:
            return "Connection(" + connection_.debug() + ")";
        case Kind::Write:
            // The write error has no debug form of its own here; its text is quoted instead.
            return "Write(" + quic::debug_quoted(write_.text()) + ")";
        case Kind::Frame:
            return "Frame(" + frame_.debug_string() + ")";
    }
    return {};
}

// kind_ is derived from the wrapped error through kind_of, so for errors built from a
// quic::ConnectError the kind and the payload agree.
ConnectError::ConnectError(quic::ConnectError error) : kind_(kind_of(error.kind())), payload_(std::move(error)) {}
ConnectError ConnectError::quic_connection(quic::ConnectionError error) {
    // Wrapping the connection error in a quic::ConnectError first sends it through the same
    // constructor as any other QUIC failure, so kind_of decides its kind.
    return ConnectError(quic::ConnectError::quic_connection(std::move(error)));
}
ConnectError ConnectError::web_transport(SessionError error) {
    return ConnectError(Kind::WebTransport, std::move(error));
}
ConnectError ConnectError::main_stream() { return ConnectError(Kind::MainStream, std::monostate{}); }
ConnectError ConnectError::wrong_session_id(std::uint64_t id) { return ConnectError(Kind::WrongSessionId, id); }
ConnectError ConnectError::invalid_path(std::string path) { return ConnectError(Kind::InvalidPath, std::move(path)); }

const std::string& ConnectError::reason() const {
    // For InvalidPath the reason is the stored path text; other kinds take it from the wrapped
    // QUIC error.
    if (kind_ == Kind::InvalidPath) return std::get<std::string>(payload_);
    return quic_error().reason();
}

std::string ConnectError::text() const {
    switch (kind_) {
        case Kind::WebTransport:
            return session_error().text();
        case Kind::MainStream:
            return "failed to acquire main stream";
        case Kind::WrongSessionId:
            return "webtransport session id was not 0 but " + std::to_string(session_id());
        case Kind::InvalidPath:
            // The quoted reason is the text handed to invalid_path, placed between single quotes
            // without escaping.
            return "'" + reason() + "' can not be encoded as path";
        // The default covers the kinds copied from quic::ConnectError; their texts and debug forms
        // come from the wrapped error itself.
        default:
            return quic_error().text();
    }
}

std::string ConnectError::debug() const {
    switch (kind_) {
        case Kind::WebTransport:
            return "WebTransport(" + session_error().debug() + ")";
        case Kind::MainStream:
            return "MainStream";
        case Kind::WrongSessionId:
            return "WrongSessionId(" + std::to_string(session_id()) + ")";
        case Kind::InvalidPath:
            return "InvalidPath(" + quic::debug_quoted(reason()) + ")";
        default:
            return quic_error().debug();
    }
}

}  // namespace vask::common::h3
