// The pool loop: what runs on the pool thread. It waits on its command queue and a 500 ms tick; handles each
// command at once (none waits); on each tick starts due credential renewals and forgets rooms and connections
// that have ended; and when its queue has ended it shuts the pool down: rooms first, then connections.
#pragma once

#include <chrono>
#include <memory>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "vask/client_lib/connection/weak_connection.h"
#include "vask/client_lib/connection_key.h"
#include "vask/client_lib/connection/settings.h"
#include "vask/client_lib/credentials.h"
#include "vask/client_lib/pool_command.h"
#include "vask/client_lib/pool_context.h"
#include "vask/client_lib/weak_room_handle.h"
#include "vask/common/async/join_handle.h"
#include "vask/common/async/queue.h"
#include "vask/common/async/watch.h"

namespace vask::client_lib {

struct PoolLoopState {
    explicit PoolLoopState(common::Receiver<PoolCommand> receiver) : commands(std::move(receiver)) {}

    struct RoomEntry {
        WeakRoomHandle room;
        common::JoinHandle<void> task;
    };

    std::vector<RoomEntry> rooms;
    CredentialList credentials;
    WeakPoolContext pool;
    common::Receiver<PoolCommand> commands;
    std::unordered_map<ConnectionKey, WeakConnection, ConnectionKeyHash> connections;
    common::WatchSender<bool> closing{false};  // set when the shutdown begins
    ConnectionSettings connection_settings;
    TokenSource token_source;  // how renewals ask a room's server for a token

    // The longest the shutdown waits for rooms, and then for connections, to end (rooms stop at once and
    // connections close at once; this only bounds a task that does not).
    std::chrono::milliseconds shutdown_limit{5000};
};

namespace connection_pool {

inline constexpr std::chrono::milliseconds tick_period{500};

asio::awaitable<void> run_pool(PoolLoopState& state);

// The renewal's request: the reconnect token from the room's current connection, bounded in time.
asio::awaitable<common::Result<std::string, std::string>> request_reconnect_token(const Credentials& credentials);

}  // namespace connection_pool
}  // namespace vask::client_lib
