// The texts of the QUIC transport's errors.
#include "vask/common/net/quic/errors.h"

#include "vask/common/text.h"

namespace vask::common::quic {

using text::hex;
using text::quoted;

// Transport codes are shown in hex and application codes in decimal. A reason follows after a
// colon only when the closing side sent one.
std::string ConnectionError::text() const {
    switch (kind) {
        case Kind::VersionMismatch:
            return "peer doesn't implement any supported version";
        case Kind::TransportError:
            return "connection error " + hex(code) + (reason.empty() ? std::string() : ": " + reason);
        case Kind::ConnectionClosed:
            return "closed by peer: transport error " + hex(code) + (reason.empty() ? std::string() : ": " + reason);
        case Kind::ApplicationClosed:
            return "closed by peer: application error " + std::to_string(code) +
                   (reason.empty() ? std::string() : ": " + reason);
        case Kind::Reset:
            return "reset by peer";
        case Kind::TimedOut:
            return "timed out";
        case Kind::LocallyClosed:
            return "closed";
    }
    // Reached only by a value outside the enumeration, which reads the same as LocallyClosed, the
    // default kind.
    return "closed";
}

std::string ConnectionError::debug() const {
    switch (kind) {
        case Kind::VersionMismatch:
            return "VersionMismatch";
        case Kind::TransportError:
            // Unlike text(), the reason is always shown, passed through quoted, even when it is
            // empty.
            return "TransportError { code: " + hex(code) + ", reason: " + quoted(reason) + " }";
        case Kind::ConnectionClosed:
            return "ConnectionClosed { code: " + hex(code) + ", reason: " + quoted(reason) + " }";
        case Kind::ApplicationClosed:
            return "ApplicationClosed { code: " + std::to_string(code) + ", reason: " + quoted(reason) + " }";
        case Kind::Reset:
            return "Reset";
        case Kind::TimedOut:
            return "TimedOut";
        case Kind::LocallyClosed:
            return "LocallyClosed";
    }
    return "LocallyClosed";
}

std::string WriteError::text() const {
    switch (kind) {
        case Kind::Stopped:
            // Stream error codes are application codes, printed in decimal like ApplicationClosed.
            return "sending stopped by peer: error " + std::to_string(code);
        case Kind::ConnectionLost:
            // The connection's own text is appended, so the cause of the connection's end shows
            // through the stream error.
            return "connection lost: " + connection.text();
        case Kind::ClosedStream:
            return "closed stream";
    }
    return "closed stream";
}

std::string ReadError::text() const {
    switch (kind) {
        case Kind::Reset:
            return "stream reset by peer: error " + std::to_string(code);
        case Kind::ConnectionLost:
            return "connection lost: " + connection.text();
        case Kind::ClosedStream:
            return "closed stream";
    }
    return "closed stream";
}

// When finished_early is set, read is left at its default and its text is not used.
std::string ReadExactError::text() const { return finished_early ? "stream finished early" : read.text(); }

// Returns string literals, so the pointer needs no owner; an out-of-range value reads as
// connection lost.
const char* send_datagram_error_text(SendDatagramError e) {
    switch (e) {
        case SendDatagramError::UnsupportedByPeer:
            return "datagrams not supported by peer";
        case SendDatagramError::Disabled:
            return "datagram support disabled";
        case SendDatagramError::TooLarge:
            return "datagram too large";
        case SendDatagramError::ConnectionLost:
            return "connection lost";
    }
    return "connection lost";
}

}  // namespace vask::common::quic
