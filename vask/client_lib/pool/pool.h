// ConnectionPool: the room client's entry point for the application. It owns a thread ("kavo connection pool",
// shortened to the system's limit) with a single-threaded runtime on which everything of the pool runs: the pool
// loop, every room task, every connection worker and every credential renewal. The application's thread reaches
// it only through the pool's command queue: join_room hands a new room's task over, shutdown stops the pool.
//
//   auto pool = ConnectionPool::create(std::make_shared<DownstreamSink>(handler));
//   RoomHandle room = pool.join_room(gateway_url, token, PersistentState{"room", {}, 0, 0});
//   ... events arrive through the sink on the pool thread ...
//   pool.shutdown();   // closes the rooms, then the connections, then the runtime; returns when the thread ended
//
// When the last pool of the process has ended, the idle connections to gateways close (http::close_idle_connections).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vask/client_lib/connect/gateway.h"
#include "vask/client_lib/connection/settings.h"
#include "vask/client_lib/credentials.h"
#include "vask/client_lib/persistent_state.h"
#include "vask/client_lib/pool_command.h"
#include "vask/client_lib/pool_context.h"
#include "vask/client_lib/room/filter.h"
#include "vask/client_lib/room_handle.h"
#include "vask/common/log_target.h"

namespace vask::client_lib {

class Connection;  // connection/handle.h

struct PoolOptions {
    // The limits of the pool's connections (tests shorten them; the defaults suit real servers).
    ConnectionSettings connection;
    // The longest a room's gateway exchange may take.
    std::chrono::milliseconds gateway_limit = gateway::request_limit;
    // At shutdown, the longest wait for the rooms to end, and then for the connections to close. Rooms and
    // connections stop at once when asked; this only bounds one that would not.
    std::chrono::milliseconds shutdown_limit{5000};
};

class ConnectionPool {
public:
    // Starts the pool thread and returns without waiting for it. If the thread cannot build its runtime it logs
    // an ERROR and ends; the pool then behaves as one that has shut down.
    static ConnectionPool create(std::shared_ptr<DownstreamSink> sink, PoolOptions options = {});

    ConnectionPool(ConnectionPool&&) noexcept = default;
    ConnectionPool& operator=(ConnectionPool&&) = delete;
    // Without shutdown: the pool thread is detached and shuts the pool down by itself.
    ~ConnectionPool();

    // Draws the room's reference number from the process-wide counter, makes its filter with `filter` (if
    // given), creates the room and hands its task to the pool thread. Never fails towards the caller: when the
    // pool thread is gone, an ERROR "connection pool worker lost" is logged and the room never starts.
    RoomHandle join_room(std::optional<common::url::Url> gateway, SharedToken token, PersistentState state,
                         const RoomFilterFactory& filter = {}) const;

    // Stops the pool: commands queued before are handled, the rooms are closed (those still connecting give
    // up), then the connections, then the runtime. Returns once the pool thread has ended (called from the
    // sink's handler, on the pool thread, it returns at once and the pool ends after the handler). The pool is
    // empty afterwards; a second call does nothing.
    void shutdown();

    std::uint64_t id() const;
    bool is_shut_down() const { return shared_ == nullptr; }

    // The pool's live connections, rooms and credential slots (empty once the pool has ended).
    std::vector<Connection> list_connections() const;
    std::vector<RoomHandle> list_rooms() const;
    std::vector<std::shared_ptr<Credentials>> list_credentials() const;
    // The sizes of the pool's tables, counting entries whose room or connection has ended but that have not
    // been pruned yet; none once the pool has ended.
    std::optional<PoolTableSizes> table_sizes() const;

private:
    ConnectionPool(std::shared_ptr<PoolContext> shared, std::thread thread)
        : shared_(std::move(shared)), thread_(std::move(thread)) {}

    std::shared_ptr<PoolContext> shared_;
    std::thread thread_;
};

namespace connection_pool {
inline constexpr std::string_view log_target = vask::common::log_target("vask_client_lib::connection_pool");
// The pool thread's name: the longest prefix of "kavo connection pool" that the system takes.
inline constexpr const char* thread_name = "kavo connection";
}  // namespace connection_pool

}  // namespace vask::client_lib
