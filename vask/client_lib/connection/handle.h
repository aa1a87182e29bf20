// Connection: the handle to one pooled QUIC connection to a voice server, shared by every room of one customer
// on that server. Creating it starts the connection's worker (connection/worker.h) on the pool thread; the
// handle reaches the worker through its command queue (join a room, fetch a reconnect token, close) and reads or
// writes the shared record directly from any thread (status, media sources, datagrams out, statistics).
//
// The pool and the rooms keep WeakConnection; when the last Connection goes, the worker closes the QUIC
// connection with code 0 and "bye" and ends.
//
// Joining a room:
//   auto reply = connection.join_room(token, state);   // queues JoinRoom
//   auto joined = co_await reply.recv();                // nullopt: the worker dropped it (read status())
//   if (joined && joined->ok()) run the room's RPCs on (*joined)->value(), a vask::common::rpc::RpcStream
//   else JoinError (connection/join_error.h)
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "vask/client_lib/connection/join_error.h"
#include "vask/client_lib/persistent_state.h"
#include "vask/common/async/oneshot.h"
#include "vask/common/bytes.h"
#include "vask/common/net/quic/connect_error.h"
#include "vask/common/net/quic/connection.h"
#include "vask/common/result.h"
#include "vask/common/rpc/async_rpc.h"
#include "vask/common/rpc/stream.h"

namespace vask::client_lib {

class RoomHandle;      // vask/client_lib/room_handle.h
class WeakRoomHandle;  // vask/client_lib/room_handle.h
class DownstreamSink;  // vask/client_lib/downstream.h
struct ConnectionShared;

namespace quic = vask::common::quic;
namespace rpc = vask::common::rpc;

// The server a connection is made to.
struct ServerAddress {
    std::string uri;                    // the address as the pool was asked for it (logs, session path)
    std::string host;                   // name or IP address (IPv6 may be in brackets); empty when there is none
    std::optional<std::uint16_t> port;  // 4433 when absent

    static constexpr std::uint16_t default_port = 4433;
    std::uint16_t port_or_default() const { return port.value_or(default_port); }
    // The URI for logs: without the user name and password that its authority may carry.
    std::string redacted() const;
};

// Opens the QUIC connection for a worker (tests replace it); the worker bounds it with `connect_timeout`.
using Connector =
    std::function<asio::awaitable<vask::common::Result<quic::Connection, quic::ConnectError>>(std::string host,
                                                                                             std::uint16_t port)>;

// How long the worker waits for each thing the server could withhold. A wait that runs out fails the command or
// join waiting for it (the connection stays usable) or, during the set-up, the connection.
struct ConnectionSettings {
    std::chrono::milliseconds connect_timeout{10000};           // QUIC connection, name resolution included
    std::chrono::milliseconds session_timeout{10000};           // session request's answer and the main stream
    std::chrono::milliseconds join_timeout{20000};              // answer to "JoinRoom"
    std::chrono::milliseconds room_stream_timeout{10000};       // the room's stream, once "JoinRoom" named it
    std::chrono::milliseconds token_timeout{20000};             // answer to "RequestReconnectToken"
    std::chrono::milliseconds unclaimed_stream_timeout{20000};  // a server-opened stream that no join claims
    Connector connector;  // empty: resolve the host off the pool thread and race its addresses
};

// How the worker reaches the pool's sink once the session is up: the sink while the pool lives, null once the
// pool is gone (the connection then ends with "connection pool was already closed").
using SinkSource = std::function<std::shared_ptr<DownstreamSink>()>;

// Pending -> Connecting -> Connected -> Closed(text), or Pending -> Connecting -> Closed(text).
struct ConnectionStatus {
    enum class Kind { Pending, Connecting, Connected, Closed };
    Kind kind = Kind::Pending;
    std::string text;  // Closed only: why the connection ended

    static ConnectionStatus closed(std::string why) { return ConnectionStatus{Kind::Closed, std::move(why)}; }
    bool is_closed() const { return kind == Kind::Closed; }
    std::string debug() const;  // "Pending", "Connecting", "Connected", "Closed(\"text\")"

    friend bool operator==(const ConnectionStatus&, const ConnectionStatus&) = default;
};

// The reply of a join: the room's RPC stream (server-opened, claimed by its id) or why the join failed.
using JoinResult = vask::common::Result<rpc::RpcStream, JoinError>;
// The reply of a reconnect-token request: the new token text or the request's failure.
using TokenResult = vask::common::Result<std::string, rpc::RpcError>;

struct ConnectionCommand {
    // Join a room: "JoinRoom" on the main stream, then claim the stream the answer names. Answered on `result`
    // by the join's own task; a join dropped by an ending worker leaves `result` closed without a value.
    struct JoinRoom {
        std::string token;
        PersistentState state;
        vask::common::OneshotSender<JoinResult> result;
    };
    // Ask the server for a fresh room token for the peer ("RequestReconnectToken").
    struct GetReconnectToken {
        std::uint64_t peer_id = 0;
        vask::common::OneshotSender<TokenResult> result;
    };
    // Close the QUIC connection with code 0 and "bye".
    struct Close {};

    std::variant<JoinRoom, GetReconnectToken, Close> value;

    // The command's name and fields, as the worker logs it. The token is never shown, only its length.
    std::string debug() const;
};

class WeakConnection;

class Connection {
public:
    // Takes the next process-wide id, creates the command queue and the shared record (status Pending) and
    // starts the worker on `executor` (the pool thread's). Never fails, never waits.
    static Connection create(const asio::any_io_executor& executor, SinkSource pool, ServerAddress server,
                             ConnectionSettings settings = {});

    std::uint64_t id() const;
    const ServerAddress& server() const;
    WeakConnection downgrade() const;

    // Queues a command; false when the worker has ended (the command, and with it its reply, is dropped).
    bool send(ConnectionCommand command) const;
    // Queues JoinRoom / GetReconnectToken and returns the reply's receiving end.
    vask::common::OneshotReceiver<JoinResult> join_room(std::string token, PersistentState state) const;
    vask::common::OneshotReceiver<TokenResult> get_reconnect_token(std::uint64_t peer_id) const;
    // Queues Close (unless the worker has ended) and waits until the worker has ended.
    asio::awaitable<void> close() const;
    // Whether the worker has ended (its command queue is closed).
    bool is_closed() const;

    // Any thread. Hands the datagram to the QUIC connection once the session is up (dropped before; send
    // errors are ignored).
    void send_datagram(vask::common::Bytes datagram) const;
    // Any thread. The transport's statistics once the session is up, none before.
    std::optional<quic::ConnectionStats> stats() const;
    // Any thread. A copy of the current status.
    ConnectionStatus status() const;
    // Waits until the status is Closed and returns it.
    asio::awaitable<ConnectionStatus> wait_closed() const;

    // Routes incoming datagrams of `media_id` to the room (replacing an earlier entry for that id).
    void insert_media_source(std::uint16_t media_id, WeakRoomHandle room, std::uint64_t peer_id) const;

    const std::shared_ptr<ConnectionShared>& shared() const;

    friend bool operator==(const Connection& a, const Connection& b) { return a.core_ == b.core_; }

private:
    friend class WeakConnection;
    struct Core;
    explicit Connection(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
};

// A Connection that does not keep the worker going.
class WeakConnection {
public:
    WeakConnection() = default;

    // The Connection while at least one strong handle exists.
    std::optional<Connection> upgrade() const;
    // Upgrades and closes (Connection::close); returns at once when nothing is left to close.
    asio::awaitable<void> close() const;
    std::uint64_t id() const { return id_; }

private:
    friend class Connection;
    std::weak_ptr<Connection::Core> core_;
    std::uint64_t id_ = 0;
};

}  // namespace vask::client_lib
