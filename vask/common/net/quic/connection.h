// The QUIC transport's handles: client connections over ngtcp2 + GnuTLS, driven by an Asio io_context.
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
// Test hooks (losing packets, counters the handles do not show) are in testing.h.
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
//   auto connecting = ep->connect(quic::build_client_config({"h3"}), server, "example.org");
//   auto conn = co_await connecting->handshake();          // Result<Connection, ConnectionError>
//   auto [send, recv] = (co_await conn->open_bi()).value();
//   co_await send.write(Bytes::copy_from("hello"));
//   send.finish();
//   while (auto chunk = co_await recv.read(65536)) { if (!chunk->has_value()) break; ... }
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "vask/common/bytes.h"
#include "vask/common/net/quic/config.h"
#include "vask/common/net/quic/errors.h"
#include "vask/common/net/quic/stats.h"
#include "vask/common/result.h"

namespace vask::common::quic {

// ---------------------------------------------------------------------------------------------------------------
// Streams and connections

namespace detail {
class ConnectionCore;
struct StreamState;
class HandleRef;
}  // namespace detail
namespace test_hooks {
struct Access;
}  // namespace test_hooks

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
    // Waits for the next stream opened by the peer. A peer stream holds one of the peer's concurrent streams until
    // it has been accepted here and is over (both directions done); then the peer gets that credit back. (ngtcp2
    // 0.12 keeps a few hundred bytes of a peer's unidirectional stream until the connection ends: the layer above
    // bounds how many it accepts over a connection's life.)
    asio::awaitable<Result<std::pair<SendStream, RecvStream>, ConnectionError>> accept_bi();
    asio::awaitable<Result<RecvStream, ConnectionError>> accept_uni();

    // Sends one unreliable datagram (any thread). Never waits: the datagram is queued and sent by the
    // connection's executor, taking turns with stream data so that neither starves the other. The queue is
    // bounded (TransportConfig::max_queued_datagrams and max_datagram_age): the oldest and the stale are dropped.
    Result<void, SendDatagramError> send_datagram(Bytes data);
    // Largest datagram payload that fits the current path, or nullopt when datagrams are unsupported (peer or
    // us) or the connection has ended. Grows when path MTU discovery finds a larger path. Any thread.
    std::optional<std::size_t> max_datagram_size() const;
    // Waits for the next datagram from the peer. A received datagram wakes only the tasks waiting here. Unread
    // datagrams are kept up to a bound (the oldest dropped).
    asio::awaitable<Result<Bytes, ConnectionError>> read_datagram();

    // Closes the connection with an application error code and reason (any thread). Idempotent: only the first
    // call has an effect. Pending and later operations fail with ConnectionError LocallyClosed.
    void close(std::uint64_t code, std::string_view reason);
    // Waits until the connection has ended; gives why.
    asio::awaitable<ConnectionError> closed();
    // Why the connection ended, or nullopt while it is alive. Any thread.
    std::optional<ConnectionError> close_reason() const;

    // How many bidirectional streams the peer may have opened by now: its initial limit and every place given back
    // since (a stream whose id is at or beyond 4 x this count cannot arrive until more places come back). Any
    // thread.
    std::uint64_t peer_bidi_streams_allowed() const;

    ConnectionStats stats() const;  // any thread
    asio::ip::udp::endpoint remote_address() const;
    asio::ip::udp::endpoint local_address() const;
    std::string alpn() const;          // negotiated application protocol
    std::uint64_t stable_id() const;   // unique per connection within the process

    friend bool operator==(const Connection& a, const Connection& b) { return a.ref_ == b.ref_; }

private:
    friend class Connecting;
    friend class detail::ConnectionCore;
    friend struct test_hooks::Access;
    explicit Connection(std::shared_ptr<detail::HandleRef> ref) : ref_(std::move(ref)) {}
    std::shared_ptr<detail::HandleRef> ref_;
};

// A connection whose handshake is under way. Dropping it (or cancelling `handshake`) abandons the connection.
class Connecting {
public:
    Connecting() = default;
    // Waits for our side of the handshake (the server's Finished checked, 1-RTT keys in hand): streams and
    // datagrams may go from then on, with our Finished, before the server confirms the handshake. Gives the
    // connection, or why it failed.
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
