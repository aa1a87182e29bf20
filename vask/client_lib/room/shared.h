// RoomShared: the record behind a room's handles, and the two cells the room task writes for them: the room's
// current connection (through which datagrams go out and statistics are read) and its PersistentState. Also
// room::join, which makes a room's first handle and its task (not started: the pool runs it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "vask/client_lib/connection/weak_connection.h"
#include "vask/client_lib/credentials.h"
#include "vask/client_lib/persistent_state.h"
#include "vask/client_lib/pool_context.h"
#include "vask/client_lib/room/command.h"
#include "vask/client_lib/room/filter.h"
#include "vask/client_lib/weak_room_handle.h"
#include "vask/common/async/queue.h"
#include "vask/common/async/watch.h"

namespace vask::client_lib {

class RoomHandle;  // room_handle.h

// The connection a room is joined through, and the peer id the server gave this client in the room.
struct CurrentConnection {
    WeakConnection connection;
    std::uint64_t own_peer_id = 0;
};

using CurrentConnectionCell = common::WatchSender<std::optional<CurrentConnection>>;
using StateCell = common::WatchSender<PersistentState>;

struct RoomShared {
    RoomShared(std::uint64_t room_ref, std::string name, std::optional<common::url::Url> gateway_url,
               common::Sender<RoomCommand> command_sender,
               common::WatchReceiver<std::optional<CurrentConnection>> connection_reader,
               common::WatchReceiver<PersistentState> state_reader, common::WatchSender<bool> lifetime_cell)
        : lifetime(std::move(lifetime_cell)),
          room_id(std::move(name)),
          gateway(std::move(gateway_url)),
          commands(std::move(command_sender)),
          connection(std::move(connection_reader)),
          state(std::move(state_reader)),
          id(room_ref) {}
    // The last handle going: the room task finds Close before the queue's end.
    ~RoomShared();
    RoomShared(const RoomShared&) = delete;
    RoomShared& operator=(const RoomShared&) = delete;

    // The room's current connection (upgraded) and own peer id; none when the room has no usable connection.
    std::optional<std::pair<Connection, std::uint64_t>> current_connection() const;

    // Closes with the record: the room task sees every handle gone even while it is not reading its queue.
    common::WatchSender<bool> lifetime;
    const std::string room_id;
    const std::optional<common::url::Url> gateway;
    const common::Sender<RoomCommand> commands;
    const common::WatchReceiver<std::optional<CurrentConnection>> connection;
    const common::WatchReceiver<PersistentState> state;
    const std::uint64_t id;
};

// What the room task owns from its start.
struct RoomTaskInputs {
    std::optional<common::url::Url> gateway;
    WeakPoolContext pool;
    WeakRoomHandle room;
    common::Receiver<RoomCommand> commands;
    StateCell state;
    SharedToken token;
    CurrentConnectionCell connection;
    std::shared_ptr<RoomFilter> filter;
    common::WatchReceiver<bool> lifetime;  // closed once every handle of the room is gone
};

namespace room {

// Makes the room's command queue, its two cells, its record with the first handle, and its task (which has not
// started). Never waits.
std::pair<RoomHandle, asio::awaitable<void>> join(std::uint64_t id, WeakPoolContext pool,
                                                  std::optional<common::url::Url> gateway, SharedToken token,
                                                  PersistentState state, std::shared_ptr<RoomFilter> filter);

}  // namespace room
}  // namespace vask::client_lib
