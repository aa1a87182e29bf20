// The room record's end, the operations of the room handles (room_handle.h: each reaches the record), and
// room::join.
#include "vask/client_lib/room/shared.h"

#include "vask/client_lib/connection/handle.h"
#include "vask/client_lib/room/detached.h"
#include "vask/client_lib/room/task.h"
#include "vask/client_lib/room_handle.h"

namespace vask::client_lib {

RoomShared::~RoomShared() {
    // Once the task has closed its queue (in finish), nothing is sent.
    if (!commands.is_closed()) commands.send(RoomCommand{RoomCommand::Close{}});
}

// Gives none when no connection is published or the weak connection no longer upgrades. Otherwise
// it pairs the strong connection with the own peer id published alongside it.
std::optional<std::pair<Connection, std::uint64_t>> RoomShared::current_connection() const {
    auto current = connection.borrow();
    if (!current) return std::nullopt;
    auto strong = current->connection.upgrade();
    if (!strong) return std::nullopt;
    return std::pair<Connection, std::uint64_t>(std::move(*strong), current->own_peer_id);
}

std::uint64_t RoomHandle::id() const { return shared_->id; }
const std::string& RoomHandle::room_id() const { return shared_->room_id; }
const std::optional<common::url::Url>& RoomHandle::gateway() const { return shared_->gateway; }

void RoomHandle::send_rpc(common::Bytes frame) const {
    // Queues without waiting. After the task closes the queue, commands are dropped.
    shared_->commands.send(RoomCommand{RoomCommand::SendRpc{std::move(frame)}});
}
void RoomHandle::refresh_user_data() const { shared_->commands.send(RoomCommand{RoomCommand::RefreshUserData{}}); }
void RoomHandle::close() const { shared_->commands.send(RoomCommand{RoomCommand::Close{}}); }

// Both use the current connection under the cell's read lock: the room task cannot swap it meanwhile.
void RoomHandle::send_datagram(common::Bytes datagram) const {
    // With no current connection, or one that no longer upgrades, the datagram is dropped without
    // notice.
    shared_->connection.read([&](const std::optional<CurrentConnection>& current) {
        if (!current) return;
        if (auto connection = current->connection.upgrade()) connection->send_datagram(std::move(datagram));
    });
}

// Gives none in the same two cases in which send_datagram drops its datagram.
std::optional<common::quic::ConnectionStats> RoomHandle::stats() const {
    return shared_->connection.read(
        [](const std::optional<CurrentConnection>& current) -> std::optional<common::quic::ConnectionStats> {
            if (!current) return std::nullopt;
            auto connection = current->connection.upgrade();
            if (!connection) return std::nullopt;
            return connection->stats();
        });
}

PersistentState RoomHandle::state() const { return shared_->state.borrow(); }

// The weak handle carries the id, so it can be compared (as forget_peer does) without upgrading.
WeakRoomHandle RoomHandle::downgrade() const { return WeakRoomHandle(shared_, shared_->id); }

std::optional<RoomHandle> WeakRoomHandle::upgrade() const {
    auto strong = shared_.lock();
    if (!strong) return std::nullopt;
    return RoomHandle(std::move(strong));
}

// A record that is already gone reports false. Only a live record whose queue has been closed
// reports true.
bool WeakRoomHandle::is_closed() const {
    auto strong = shared_.lock();
    return strong && strong->commands.is_closed();
}

namespace room {

std::pair<RoomHandle, asio::awaitable<void>> join(std::uint64_t id, WeakPoolContext pool,
                                                  std::optional<common::url::Url> gateway, SharedToken token,
                                                  PersistentState state, std::shared_ptr<RoomFilter> filter) {
    // Each cell's sender goes to the task and its receiver to the record. The lifetime sender
    // lives in the record, so the task's lifetime reader sees it close once the last handle drops
    // the record.
    auto [sender, receiver] = common::make_queue<RoomCommand>();
    StateCell state_cell(state);
    CurrentConnectionCell connection_cell(std::nullopt);
    common::WatchSender<bool> lifetime(false);
    auto lifetime_reader = lifetime.subscribe();
    // The record gets a copy of `gateway` here, before `inputs` moves it below. The room id is
    // copied out of `state` before the state cell takes it.
    auto shared = std::make_shared<RoomShared>(id, state.room_id, gateway, std::move(sender),
                                               connection_cell.subscribe(), state_cell.subscribe(), std::move(lifetime));
    RoomHandle handle(std::move(shared));
    RoomTaskInputs inputs{std::move(gateway),       std::move(pool),      handle.downgrade(),
                          std::move(receiver),      std::move(state_cell), std::move(token),
                          std::move(connection_cell), std::move(filter),   std::move(lifetime_reader)};
    // The awaitable is returned unstarted. Nothing runs until the caller schedules it.
    return {std::move(handle), run_room_task(std::move(inputs))};
}

RoomHandle make_detached(std::uint64_t id, std::string room_id) {
    auto [sender, receiver] = common::make_queue<RoomCommand>();
    // The receiver is closed at once, so every command sent through the handle is dropped.
    receiver.close();
    PersistentState state;
    state.room_id = room_id;
    StateCell state_cell(std::move(state));
    // The connection cell stays empty, so this handle's send_datagram drops everything and stats
    // gives none.
    CurrentConnectionCell connection_cell(std::nullopt);
    return RoomHandle(std::make_shared<RoomShared>(id, std::move(room_id), std::nullopt, std::move(sender),
                                                   connection_cell.subscribe(), state_cell.subscribe(),
                                                   common::WatchSender<bool>(false)));
}

}  // namespace room
}  // namespace vask::client_lib
