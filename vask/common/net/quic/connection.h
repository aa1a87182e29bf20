// The QUIC transport: client connections over ngtcp2 + GnuTLS, driven by an Asio io_context.
//
// Threading model
// - A connection lives on the executor it was created with (in the client: the pool thread's single-threaded
//   io_context). Every awaitable method below must be awaited from a coroutine running on that executor
//   (`asio::co_spawn(ex, ..., asio::detached)`), and the synchronous stream methods must be called there too.
// - Exceptions: `Connection::send_datagram`, `Connection::stats`, `Connection::close`, `Connection::max_datagram_size`
//   and `Connection::close_reason` may be called from any thread (they take the connection's lock and post the
//   actual sending to the connection's executor).
// - Awaitables honour Asio cancellation (e.g. `asio::bind_cancellation_slot`, or dropping a co_spawned task via
//   its cancellation signal): a cancelled wait completes by throwing `asio::error::operation_aborted` like any
//   Asio operation, and leaves the stream or connection usable.
//
// Lifetime
// - `Connection`, `SendStream` and `RecvStream` are cheap, copyable (streams: movable) handles. The connection
//   stays alive while any handle exists or while it is closing; when the last handle of a connection that was
//   not closed is dropped, it is closed with application code 0 and an empty reason.
// - Dropping a `SendStream` that was neither finished nor reset finishes it; dropping a `RecvStream` that has not
//   reached its end stops it with application code 0.
//
// Example
//   auto ep = quic::Endpoint::client(ex, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
//   auto connecting = ep->connect(quic::client_config(), server, "example.org");
//   auto conn = co_await connecting->handshake();          // Result<Connection, ConnectionError>
//   auto [send, recv] = (co_await conn->open_bi()).value();
//   co_await send.write(Bytes::copy_from("hello"));
//   send.finish();
//   while (auto chunk = co_await recv.read(65536)) { if (!chunk->has_value()) break; ... }
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "vask/common/bytes.h"
#include "vask/common/result.h"
#include "vask/common/net/tls/tls.h"

namespace vask::common::quic {

// ---------------------------------------------------------------------------------------------------------------
// Configuration

// Transport limits of one connection. Every value must lie below 2^62 (QUIC's integer range), otherwise
// `validate` refuses the configuration ("value exceeds supported bounds").
struct TransportConfig {
    std::uint64_t max_concurrent_bidi_streams = 100;    // streams the peer may open at a time
    std::uint64_t max_concurrent_uni_streams = 100;
    std::uint64_t stream_receive_window = 1250000;      // bytes per stream (both directions' receive side)
    std::uint64_t receive_window = 15000000;            // bytes per connection
    std::chrono::milliseconds max_idle_timeout{30000};  // 0 = none
    std::chrono::milliseconds keep_alive_interval{0};   // 0 = no keep-alive packets
    std::chrono::milliseconds handshake_timeout{10000};
    std::uint64_t max_datagram_frame_size = 65535;      // 0 disables datagrams
    std::uint64_t send_buffer_limit = 1 << 20;          // bytes a stream buffers before `write` waits

    // Fails when a value is out of range.
    Result<void, std::string> validate() const;
};

// Everything a client connection is made with: the TLS side (ALPN list, certificate policy) and the limits.
struct ClientConfig {
    tls::ClientConfig tls;
    TransportConfig transport;
};

// ---------------------------------------------------------------------------------------------------------------
// Errors

// Why a connection ended (or failed to come up). Its text is this transport's own.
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

// ---------------------------------------------------------------------------------------------------------------
// Statistics

// A snapshot of one connection's statistics. Counters start at 0 and only grow.
struct ConnectionStats {
    std::chrono::nanoseconds rtt{0};          // smoothed round-trip time of the path (initial estimate at first)
    std::chrono::nanoseconds min_rtt{0};      // 0 before the first sample
    std::uint64_t cwnd = 0;                   // congestion window, bytes
    std::uint64_t congestion_events = 0;      // times the connection entered congestion recovery
    std::uint64_t sent_packets = 0;           // QUIC packets sent
    std::uint64_t lost_packets = 0;           // QUIC packets declared lost
    std::uint64_t udp_tx_datagrams = 0;       // UDP datagrams / bytes sent and received on the socket
    std::uint64_t udp_tx_bytes = 0;
    std::uint64_t udp_rx_datagrams = 0;
    std::uint64_t udp_rx_bytes = 0;
    std::uint64_t sent_datagrams = 0;      // unreliable datagrams put into packets (several may share one)
    std::uint64_t received_datagrams = 0;  // unreliable datagrams received
};

// ---------------------------------------------------------------------------------------------------------------
// Streams and connections

namespace detail {
class ConnectionCore;
struct StreamState;
class HandleRef;
}  // namespace detail

// The sending half of a stream.
class SendStream {
public:
    SendStream() = default;
    SendStream(SendStream&&) noexcept;
    SendStream& operator=(SendStream&&) noexcept;
    SendStream(const SendStream&) = delete;
    SendStream& operator=(const SendStream&) = delete;
    ~SendStream();

    explicit operator bool() const { return state_ != nullptr; }
    std::uint64_t id() const;

    // Queues the whole buffer for sending (the bytes are kept, not copied, until acknowledged). Waits while the
    // stream holds more than the configured send buffer limit of unsent data. Fails when the peer stopped the
    // stream, the connection ended, or the stream was finished or reset.
    asio::awaitable<Result<void, WriteError>> write(Bytes data);
    // Finishes the stream (FIN after the queued data). Does not wait. Fails if already finished or reset, or when
    // the connection has ended.
    Result<void, WriteError> finish();
    // Abandons the stream with an application error code (RESET_STREAM). Fails if already finished/reset.
    Result<void, WriteError> reset(std::uint64_t code);
    // Waits until the peer stops the stream (STOP_SENDING); gives its code, or nullopt when the stream was fully
    // acknowledged, reset by us, or the connection ended first.
    asio::awaitable<std::optional<std::uint64_t>> stopped();

private:
    friend class Connection;
    friend class detail::ConnectionCore;
    SendStream(std::shared_ptr<detail::HandleRef> ref, std::shared_ptr<detail::StreamState> state);
    std::shared_ptr<detail::HandleRef> ref_;
    std::shared_ptr<detail::StreamState> state_;
};

// The receiving half of a stream.
class RecvStream {
public:
    RecvStream() = default;
    RecvStream(RecvStream&&) noexcept;
    RecvStream& operator=(RecvStream&&) noexcept;
    RecvStream(const RecvStream&) = delete;
    RecvStream& operator=(const RecvStream&) = delete;
    ~RecvStream();

    explicit operator bool() const { return state_ != nullptr; }
    std::uint64_t id() const;

    // Waits for the next chunk of at most `max` bytes (max > 0), in stream order. nullopt = end of stream (FIN
    // received and all data read). Reading gives flow-control credit back to the peer.
    asio::awaitable<Result<std::optional<Bytes>, ReadError>> read(std::size_t max);
    // Reads exactly n bytes (gathered into one buffer when they straddle chunks).
    asio::awaitable<Result<Bytes, ReadExactError>> read_exact(std::size_t n);
    // Reads everything up to the end of the stream, failing when more than `limit` bytes arrive
    // (text "stream longer than limit" via ReadExactError with finished_early=false, kind ClosedStream).
    asio::awaitable<Result<Bytes, ReadExactError>> read_to_end(std::size_t limit);
    // Asks the peer to stop sending (STOP_SENDING with `code`); later reads fail with ClosedStream.
    // Fails (ClosedStream) when already stopped.
    Result<void, ReadError> stop(std::uint64_t code);

private:
    friend class Connection;
    friend class detail::ConnectionCore;
    RecvStream(std::shared_ptr<detail::HandleRef> ref, std::shared_ptr<detail::StreamState> state);
    std::shared_ptr<detail::HandleRef> ref_;
    std::shared_ptr<detail::StreamState> state_;
};

// An established QUIC connection (handshake completed).
class Connection {
public:
    Connection() = default;
    explicit operator bool() const { return ref_ != nullptr; }

    // Opens a stream; waits for stream credit from the peer. Fails only when the connection has ended.
    asio::awaitable<Result<std::pair<SendStream, RecvStream>, ConnectionError>> open_bi();
    asio::awaitable<Result<SendStream, ConnectionError>> open_uni();
    // Waits for the next stream opened by the peer. The peer gets its stream credit back as streams close.
    asio::awaitable<Result<std::pair<SendStream, RecvStream>, ConnectionError>> accept_bi();
    asio::awaitable<Result<RecvStream, ConnectionError>> accept_uni();

    // Sends one unreliable datagram (any thread). Never waits: the datagram is queued and sent by the
    // connection's executor; if it is still unsent when a newer one exceeds the queue, the oldest is dropped.
    Result<void, SendDatagramError> send_datagram(Bytes data);
    // Largest datagram payload that fits the current path, or nullopt when datagrams are unsupported (peer or
    // us) or the connection has ended. Grows when path MTU discovery finds a larger path. Any thread.
    std::optional<std::size_t> max_datagram_size() const;
    // Waits for the next datagram from the peer.
    asio::awaitable<Result<Bytes, ConnectionError>> read_datagram();

    // Closes the connection with an application error code and reason (any thread). Idempotent: only the first
    // call has an effect. Pending and later operations fail with ConnectionError LocallyClosed.
    void close(std::uint64_t code, std::string_view reason);
    // Waits until the connection has ended; gives why.
    asio::awaitable<ConnectionError> closed();
    // Why the connection ended, or nullopt while it is alive. Any thread.
    std::optional<ConnectionError> close_reason() const;

    ConnectionStats stats() const;  // any thread
    asio::ip::udp::endpoint remote_address() const;
    asio::ip::udp::endpoint local_address() const;
    std::string alpn() const;          // negotiated application protocol
    std::uint64_t stable_id() const;   // unique per connection within the process

    // Test hook: drop every n-th UDP datagram sent (tx) / received (rx) by this connection; 0 = none.
    void set_drop_every(std::uint32_t tx, std::uint32_t rx);

    friend bool operator==(const Connection& a, const Connection& b) { return a.ref_ == b.ref_; }

private:
    friend class Connecting;
    friend class detail::ConnectionCore;
    explicit Connection(std::shared_ptr<detail::HandleRef> ref) : ref_(std::move(ref)) {}
    std::shared_ptr<detail::HandleRef> ref_;
};

// A connection whose handshake is under way. Dropping it (or cancelling `handshake`) abandons the connection.
class Connecting {
public:
    Connecting() = default;
    // Waits for the handshake; gives the connection, or why it failed.
    asio::awaitable<Result<Connection, ConnectionError>> handshake();

private:
    friend class Endpoint;
    explicit Connecting(std::shared_ptr<detail::HandleRef> ref) : ref_(std::move(ref)) {}
    std::shared_ptr<detail::HandleRef> ref_;
};

// A client endpoint: one UDP socket for one outgoing connection.
class Endpoint {
public:
    // Creates the endpoint on a new UDP socket bound to `local` (port 0: the system picks one).
    static Result<Endpoint, std::error_code> client(const asio::any_io_executor& ex,
                                                    const asio::ip::udp::endpoint& local);
    Result<asio::ip::udp::endpoint, std::error_code> local_address() const;
    // Starts a connection to `remote`, with `server_name` as TLS server name (SNI). The endpoint is consumed:
    // the connection owns the socket from here on.
    Result<Connecting, ConnectStartError> connect(const ClientConfig& config, const asio::ip::udp::endpoint& remote,
                                                  const std::string& server_name);

    Endpoint(Endpoint&&) noexcept;
    Endpoint& operator=(Endpoint&&) noexcept;
    ~Endpoint();

private:
    struct Socket;
    explicit Endpoint(std::unique_ptr<Socket> socket);
    std::unique_ptr<Socket> socket_;
};

}  // namespace vask::common::quic
