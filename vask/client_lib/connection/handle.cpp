/*
 * Implements the Connection handle and its weak form. create builds the command queue, the shared
 * record and a ConnectionCore, then starts the worker detached with the shared record and the
 * queue's receiving end. Every copy of a Connection shares one core through a shared_ptr, and
 * WeakConnection holds only a weak pointer to it. Commands reach the worker through the queue,
 * while status, datagrams out, statistics and media sources go straight to the shared record. When
 * the last Connection goes, the core's destructor requests close and drops the queue's only
 * sender.
 */
#include "vask/client_lib/connection/handle.h"

#include "vask/client_lib/connection/command.h"
#include "vask/client_lib/connection/settings.h"
#include "vask/client_lib/connection/shared.h"
#include "vask/client_lib/connection/worker.h"
#include "vask/client_lib/ids.h"
#include "vask/common/async/join_handle.h"
#include "vask/common/async/queue.h"

namespace vask::client_lib {

using vask::common::Bytes;
using vask::common::OneshotReceiver;

// Owned only by Connection copies, so its lifetime is theirs; destroying it also destroys
// `commands`, which ends the worker's queue.
struct ConnectionCore {
    ConnectionCore(vask::common::Sender<ConnectionCommand> c, std::shared_ptr<ConnectionShared> s, std::uint64_t i)
        : commands(std::move(c)), shared(std::move(s)), id(i) {}
    // The last handle going away ends a set-up still under way at once (a running worker sees its queue end).
    ~ConnectionCore() { shared->request_close(); }

    vask::common::Sender<ConnectionCommand> commands;
    std::shared_ptr<ConnectionShared> shared;
    std::uint64_t id = 0;
};

// ---------------------------------------------------------------------------------------------------------------
// Connection

Connection Connection::create(const asio::any_io_executor& executor, SinkSource pool, ServerAddress server,
                              ConnectionSettings settings) {
    auto [sender, receiver] = vask::common::make_queue<ConnectionCommand>();
    auto shared = std::make_shared<ConnectionShared>(std::move(server), std::move(pool), std::move(settings));
    // `shared` is copied into the core here, before the spawn on the next line moves it into the
    // worker, so both hold the same record.
    auto core = std::make_shared<ConnectionCore>(std::move(sender), shared, ids::next());
    (void)vask::common::spawn(executor, worker::run(std::move(shared), std::move(receiver)));  // detached
    return Connection(std::move(core));
}

Connection Connection::create(const asio::any_io_executor& executor, SinkSource pool, ServerAddress server) {
    return create(executor, std::move(pool), std::move(server), ConnectionSettings{});
}

std::uint64_t Connection::id() const { return core_->id; }

const ServerAddress& Connection::server() const { return core_->shared->server; }

const std::shared_ptr<ConnectionShared>& Connection::shared() const { return core_->shared; }

WeakConnection Connection::downgrade() const {
    WeakConnection weak;
    weak.core_ = core_;
    // The id is copied too, so the weak handle has it without locking the core.
    weak.id_ = core_->id;
    return weak;
}

bool Connection::send(ConnectionCommand command) const { return core_->commands.send(std::move(command)); }

// If the queue has ended, the command, and the sender inside it, is dropped, so this receiver's
// recv yields no value.
OneshotReceiver<JoinResult> Connection::join_room(std::string token, PersistentState state) const {
    auto [reply, receiver] = vask::common::make_oneshot<JoinResult>();
    (void)send(ConnectionCommand{ConnectionCommand::JoinRoom{std::move(token), std::move(state), std::move(reply)}});
    return std::move(receiver);
}

OneshotReceiver<TokenResult> Connection::get_reconnect_token(std::uint64_t peer_id) const {
    auto [reply, receiver] = vask::common::make_oneshot<TokenResult>();
    (void)send(ConnectionCommand{ConnectionCommand::GetReconnectToken{peer_id, std::move(reply)}});
    return std::move(receiver);
}

bool Connection::is_closed() const { return core_->commands.is_closed(); }

asio::awaitable<void> Connection::close() const {
    core_->shared->request_close();  // a worker still setting up stops at once
    // A Close that loses a race with the worker ending only fails to queue; the wait below still
    // completes.
    if (!core_->commands.is_closed()) (void)core_->commands.send(ConnectionCommand{ConnectionCommand::Close{}});
    co_await core_->commands.closed();  // the worker closes its queue right after setting the Closed status
}

asio::awaitable<ConnectionStatus> Connection::wait_closed() const {
    // Subscribing before the first read means a change made between that read and the wait is not
    // missed.
    auto watch = core_->shared->status.subscribe();
    for (;;) {
        ConnectionStatus now = watch.borrow_and_update();
        if (now.is_closed()) co_return now;
        // changed() gives false when no more changes can come; the last value is then returned as
        // it stands.
        if (!co_await watch.changed()) co_return watch.borrow();
    }
}

void Connection::send_datagram(Bytes datagram) const {
    // The slot's copy of the QUIC connection is taken under its lock; the send itself only queues.
    if (auto quic_connection = core_->shared->connection()) (void)quic_connection->send_datagram(std::move(datagram));
}

std::optional<quic::ConnectionStats> Connection::stats() const {
    if (auto quic_connection = core_->shared->connection()) return quic_connection->stats();
    return std::nullopt;
}

ConnectionStatus Connection::status() const { return core_->shared->status.borrow(); }

void Connection::insert_media_source(std::uint16_t media_id, WeakRoomHandle room, std::uint64_t peer_id) const {
    // A later insert for the same media id replaces the earlier room.
    core_->shared->media_sources.insert(media_id, MediaSource{std::move(room), peer_id});
}

// ---------------------------------------------------------------------------------------------------------------
// WeakConnection

std::optional<Connection> WeakConnection::upgrade() const {
    auto core = core_.lock();
    // Fails once every Connection copy is gone.
    if (!core) return std::nullopt;
    return Connection(std::move(core));
}

asio::awaitable<void> WeakConnection::close() const {
    auto connection = upgrade();
    // With no handle left there is nothing to close or wait for.
    if (!connection) co_return;
    co_await connection->close();
}

}  // namespace vask::client_lib
