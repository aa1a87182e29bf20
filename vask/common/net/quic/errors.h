// The errors of the QUIC transport: why a connection ended or could not start, and why a stream or datagram
// operation failed. Their texts are this transport's own.
#pragma once

#include <cstdint>
#include <string>

namespace vask::common::quic {

// Why a connection ended (or failed to come up).
struct ConnectionError {
    enum class Kind {
        VersionMismatch,    // "peer doesn't implement any supported version"
        TransportError,     // we hit a protocol violation / local TLS failure: code + reason
        ConnectionClosed,   // the peer closed with a transport error code (TLS alerts are 0x100..0x1ff)
        ApplicationClosed,  // the peer closed with an application code
        Reset,              // stateless reset from the peer
        TimedOut,           // idle or handshake time-out
        LocallyClosed,      // we closed it (Connection::close or last handle dropped)
    };
    Kind kind = Kind::LocallyClosed;
    std::uint64_t code = 0;  // transport or application error code (TransportError, *Closed)
    std::string reason;      // reason text sent by the closing side (may be empty)

    std::string text() const;   // display form
    std::string debug() const;  // debug form, e.g. ApplicationClosed { code: 0, reason: "bye" }
    friend bool operator==(const ConnectionError&, const ConnectionError&) = default;
};

// Why a connection could not be started (before any packet is sent).
struct ConnectStartError {
    std::string message;
    std::string text() const { return message; }
};

// Errors of writing to / finishing / resetting a send stream.
struct WriteError {
    enum class Kind {
        Stopped,         // the peer sent STOP_SENDING with `code`
        ConnectionLost,  // the connection ended: `connection`
        ClosedStream,    // the stream was already finished or reset by us
    };
    Kind kind = Kind::ClosedStream;
    std::uint64_t code = 0;
    ConnectionError connection;
    std::string text() const;
};

// Errors of reading from a receive stream.
struct ReadError {
    enum class Kind {
        Reset,           // the peer reset the stream with `code`
        ConnectionLost,  // the connection ended: `connection`
        ClosedStream,    // we stopped the stream (stop) before
    };
    Kind kind = Kind::ClosedStream;
    std::uint64_t code = 0;
    ConnectionError connection;
    std::string text() const;
};

// Errors of `RecvStream::read_exact`: the stream ended before n bytes, or a read error.
struct ReadExactError {
    bool finished_early = false;  // true: "stream finished early"; false: `read` holds the error
    ReadError read;
    std::string text() const;
};

// Errors of sending an unreliable datagram.
enum class SendDatagramError {
    UnsupportedByPeer,  // the peer did not announce datagram support
    Disabled,           // our configuration disables datagrams
    TooLarge,           // larger than max_datagram_size(); nothing queued, later datagrams unaffected
    ConnectionLost,     // the connection has ended
};
const char* send_datagram_error_text(SendDatagramError e);

}  // namespace vask::common::quic
