// PoolCommand: the requests that reach the pool loop through its queue, in variant order. The bindings' thread
// sends Spawn and Shutdown; tasks on the pool thread send AddCredentials and GetConnection and wait for the
// one-shot reply; the three listings let a caller look into the pool.
#pragma once

#include <memory>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "vask/client_lib/connection_key.h"
#include "vask/client_lib/credentials.h"
#include "vask/client_lib/weak_room_handle.h"
#include "vask/common/async/oneshot.h"

namespace vask::client_lib {

class Connection;  // connection/handle.h
class RoomHandle;  // room_handle.h

struct PoolTableSizes {
    std::size_t rooms = 0;
    std::size_t connections = 0;
    std::size_t credentials = 0;
};

struct PoolCommand {
    // A room registers its token: the reply is the room's credential slot.
    struct AddCredentials {
        SharedToken token;
        WeakRoomHandle room;
        common::OneshotSender<std::shared_ptr<Credentials>> reply;
    };
    // A new room's task, to be run on the pool thread.
    struct Spawn {
        asio::awaitable<void> task;
        WeakRoomHandle room;
    };
    // The live connection for the key, or a new one.
    struct GetConnection {
        ConnectionKey key;
        common::OneshotSender<Connection> reply;
    };
    struct ListConnections {
        common::OneshotSender<std::vector<Connection>> reply;
    };
    struct ListRooms {
        common::OneshotSender<std::vector<RoomHandle>> reply;
    };
    struct ListCredentials {
        common::OneshotSender<std::vector<std::shared_ptr<Credentials>>> reply;
    };
    // Closes the queue to new commands; those queued before are still handled, then the pool shuts down.
    struct Shutdown {};
    // How many entries the pool's tables hold, dead ones included (tests watch them stay small).
    struct CountEntries {
        common::OneshotSender<PoolTableSizes> reply;
    };

    std::variant<AddCredentials, Spawn, GetConnection, ListConnections, ListRooms, ListCredentials, Shutdown,
                 CountEntries>
        value;
};

// The error of a request to a pool that is gone or closed (its text: "connection pool is closed").
struct ConnectionPoolClosedError {
    static constexpr const char* text = "connection pool is closed";
};

}  // namespace vask::client_lib
