// Connection: the handle to one pooled QUIC connection to a voice server, shared by every room of one customer
// on that server. Creating it starts the connection's worker (connection/worker.h) on the pool thread; the
// handle reaches the worker through its command queue (join a room, fetch a reconnect token, close) and reads or
// writes the shared record directly from any thread (status, media sources, datagrams out, statistics).
//
// The pool and the rooms keep WeakConnection (connection/weak_connection.h); when the last Connection goes, the
// worker closes the QUIC connection with code 0 and "bye" and ends.
//
// Joining a room:
//   auto reply = connection.join_room(token, state);   // queues JoinRoom
//   auto joined = co_await reply.recv();                // nullopt: the worker dropped it (read status())
//   if (joined && joined->ok()) run the room's RPCs on (*joined)->value(), a vask::common::rpc::RpcStream
//   else JoinError (connection/join_error.h)
//
// The handle names the rest by declaration only: the commands (connection/command.h), the settings
// (connection/settings.h), the replies (connection/replies.h); code that builds or opens them includes those.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "vask/client_lib/connection/replies.h"
#include "vask/client_lib/connection/server_address.h"
#include "vask/client_lib/connection/sink_source.h"
#include "vask/client_lib/connection/status.h"
#include "vask/client_lib/connection/weak_connection.h"
#include "vask/client_lib/persistent_state.h"
#include "vask/common/async/oneshot.h"
#include "vask/common/bytes.h"
#include "vask/common/net/quic/stats.h"

namespace vask::client_lib {

class WeakRoomHandle;       // vask/client_lib/weak_room_handle.h
struct ConnectionShared;    // connection/shared.h
struct ConnectionSettings;  // connection/settings.h
struct ConnectionCommand;   // connection/command.h

namespace quic = vask::common::quic;
namespace rpc = vask::common::rpc;

class Connection {
public:
    // Takes the next process-wide id, creates the command queue and the shared record (status Pending) and
    // starts the worker on `executor` (the pool thread's). Never fails, never waits.
    static Connection create(const asio::any_io_executor& executor, SinkSource pool, ServerAddress server,
                             ConnectionSettings settings);
    // The same with the default settings.
    static Connection create(const asio::any_io_executor& executor, SinkSource pool, ServerAddress server);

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
    explicit Connection(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)) {}
    std::shared_ptr<ConnectionCore> core_;
};

}  // namespace vask::client_lib
