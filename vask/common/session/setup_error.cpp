// The texts and debug forms of session set-up errors.
#include "vask/common/session/setup_error.h"

namespace vask::common::session {

namespace {

// Copies the QUIC connect-error kind to the SetupError kind of the same name; the set-up-only
// kinds are never produced here.
SetupError::Kind kind_of(quic::ConnectError::Kind kind) {
    switch (kind) {
        case quic::ConnectError::Kind::Unreachable:
            return SetupError::Kind::Unreachable;
        case quic::ConnectError::Kind::QuicConnect:
            return SetupError::Kind::QuicConnect;
        case quic::ConnectError::Kind::QuicConnection:
            return SetupError::Kind::QuicConnection;
        case quic::ConnectError::Kind::QuicConfiguration:
            return SetupError::Kind::QuicConfiguration;
        case quic::ConnectError::Kind::TlsHandshake:
            return SetupError::Kind::TlsHandshake;
        case quic::ConnectError::Kind::InvalidServerName:
            return SetupError::Kind::InvalidServerName;
        case quic::ConnectError::Kind::IO:
            return SetupError::Kind::IO;
    }
    // Only a value outside the listed enumerators gets here, and it is reported as IO.
    return SetupError::Kind::IO;
}

}  // namespace

// Each SessionError factory fills the one member of its kind on a default object; text and debug
// look only at that member.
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
SessionError SessionError::frame(h3::FrameError error) {
    SessionError e;
    e.kind_ = Kind::Frame;
    e.frame_ = std::move(error);
    return e;
}

std::string SessionError::text() const {
    switch (kind_) {
        case Kind::Rejected:
            // With status "403" this gives Some followed by the quoted status in parentheses;
            // without a status, "None".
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
            // Builds on text(), so the Rejected debug form always contains the Some or None form.
            return "Rejected(" + text() + ")";
        case Kind::Connection:
            return "Connection(" + connection_.debug() + ")";
        case Kind::Write:
            // The write error is shown by its quoted text, since no separate debug form is used
            // for it.
            return "Write(" + quic::debug_quoted(write_.text()) + ")";
        case Kind::Frame:
            return "Frame(" + frame_.debug_string() + ")";
    }
    return {};
}

// The kind is always taken from the wrapped error through kind_of, so it cannot disagree with the
// payload.
SetupError::SetupError(quic::ConnectError error) : kind_(kind_of(error.kind())), payload_(std::move(error)) {}
SetupError SetupError::quic_connection(quic::ConnectionError error) {
    // Goes through quic::ConnectError so the connection error is classified by kind_of like every
    // other QUIC failure.
    return SetupError(quic::ConnectError::quic_connection(std::move(error)));
}
SetupError SetupError::web_transport(SessionError error) {
    return SetupError(Kind::WebTransport, std::move(error));
}
SetupError SetupError::main_stream() { return SetupError(Kind::MainStream, std::monostate{}); }
SetupError SetupError::wrong_session_id(std::uint64_t id) { return SetupError(Kind::WrongSessionId, id); }
// client_path passes the URI's full path-and-query here, not the built path, so the message shows
// what the caller supplied.
SetupError SetupError::invalid_path(std::string path) { return SetupError(Kind::InvalidPath, std::move(path)); }

const std::string& SetupError::reason() const {
    // InvalidPath keeps its text in the payload; the other kinds read it from the wrapped QUIC
    // error.
    if (kind_ == Kind::InvalidPath) return std::get<std::string>(payload_);
    return quic_error().reason();
}

std::string SetupError::text() const {
    switch (kind_) {
        case Kind::WebTransport:
            return session_error().text();
        case Kind::MainStream:
            return "failed to acquire main stream";
        case Kind::WrongSessionId:
            // open_session builds this error when the session stream's id differs from
            // request::session_id, which is 0; an id of 4 gives "... not 0 but 4".
            return "webtransport session id was not 0 but " + std::to_string(session_id());
        case Kind::InvalidPath:
            return "'" + reason() + "' can not be encoded as path";
        // The default branch serves the kinds copied from quic::ConnectError, which describe
        // themselves.
        default:
            return quic_error().text();
    }
}

std::string SetupError::debug() const {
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

}  // namespace vask::common::session
