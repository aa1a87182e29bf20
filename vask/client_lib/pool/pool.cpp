// The connection pool: its creation with the pool thread, joining rooms, the shutdown, and the queries.
#include "vask/client_lib/pool/pool.h"

#include <pthread.h>

#include <atomic>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "vask/client_lib/connection/handle.h"
#include "vask/client_lib/ids.h"
#include "vask/client_lib/pool/loop.h"
#include "vask/client_lib/room/shared.h"
#include "vask/common/async/runtime.h"
#include "vask/common/log.h"
#include "vask/common/net/http/http.h"

namespace vask::client_lib {

namespace {

// One pool whose thread has not ended yet. When the last one ends, the idle gateway connections close: no pool is
// left to use them (a pool made later opens new ones).
class LivePool {
public:
    LivePool() { ++count(); }
    LivePool(LivePool&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
    LivePool& operator=(LivePool&&) = delete;
    ~LivePool() {
        if (counted_ && --count() == 0) common::http::close_idle_connections();
    }

private:
    static std::atomic<std::size_t>& count() {
        static std::atomic<std::size_t> live{0};
        return live;
    }
    bool counted_ = true;
};

// `live` goes when the thread ends, after the pool's runtime (and with it the pool's gateway requests).
void run_pool_thread(std::unique_ptr<PoolLoopState> state, [[maybe_unused]] LivePool live) {
    // At most 15 bytes fit; a name the system refuses is of no consequence.
    (void)pthread_setname_np(pthread_self(), connection_pool::thread_name);
    auto runtime = common::Runtime::build();
    if (!runtime.ok()) {
        KAVO_LOG(Error, connection_pool::log_target,
                 "initialising the connection pool's asynchronous runtime failed (" + runtime.error() + ")");
        return;
    }
    try {
        (*runtime)->block_on(connection_pool::run_pool(*state));
    } catch (...) {
        // An internal failure of the loop ends the pool like a shutdown.
    }
    (*runtime)->shutdown(std::chrono::seconds(1));
}

// Runs one request on a small context of the calling thread until its reply arrives (or is dropped).
template <class T>
std::optional<T> wait_reply(common::OneshotReceiver<T> reply) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out = co_await reply.recv(); }, [](std::exception_ptr) {});
    io.run();
    return out;
}

}  // namespace

ConnectionPool ConnectionPool::create(std::shared_ptr<DownstreamSink> sink, PoolOptions options) {
    auto [sender, receiver] = common::make_queue<PoolCommand>();
    const std::uint64_t id = ids::next();
    auto state = std::make_unique<PoolLoopState>(std::move(receiver));
    auto context = std::make_shared<PoolContext>(std::move(sender), std::move(sink), id, state->closing.subscribe(),
                                                 options.gateway_limit);
    state->pool = context;
    state->connection_settings = std::move(options.connection);
    state->shutdown_limit = options.shutdown_limit;
    state->token_source = &connection_pool::request_reconnect_token;
    std::thread thread(run_pool_thread, std::move(state), LivePool());
    return ConnectionPool(std::move(context), std::move(thread));
}

ConnectionPool::~ConnectionPool() {
    if (thread_.joinable()) thread_.detach();
}

RoomHandle ConnectionPool::join_room(std::optional<common::url::Url> gateway, SharedToken token, PersistentState state,
                                     const RoomFilterFactory& filter) const {
    const std::uint64_t id = ids::next();
    std::shared_ptr<RoomFilter> room_filter = filter ? filter(id) : nullptr;
    WeakPoolContext pool = shared_;
    auto [room, task] = room::join(id, std::move(pool), std::move(gateway), std::move(token), std::move(state),
                                   std::move(room_filter));
    const bool queued =
        shared_ && shared_->send(PoolCommand{PoolCommand::Spawn{std::move(task), room.downgrade()}});
    if (!queued) KAVO_LOG(Error, connection_pool::log_target, "connection pool worker lost");
    return room;
}

void ConnectionPool::shutdown() {
    if (!shared_) return;
    shared_->send(PoolCommand{PoolCommand::Shutdown{}});
    if (thread_.joinable()) {
        // Called on the pool thread itself (from the sink's handler), waiting for it could never end: the pool
        // then shuts down after the handler has returned, as a dropped pool does.
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    shared_.reset();
}

std::uint64_t ConnectionPool::id() const { return shared_ ? shared_->id() : 0; }

std::vector<Connection> ConnectionPool::list_connections() const {
    if (!shared_) return {};
    auto [reply, answer] = common::make_oneshot<std::vector<Connection>>();
    if (!shared_->send(PoolCommand{PoolCommand::ListConnections{std::move(reply)}})) return {};
    return wait_reply(std::move(answer)).value_or(std::vector<Connection>{});
}

std::vector<RoomHandle> ConnectionPool::list_rooms() const {
    if (!shared_) return {};
    auto [reply, answer] = common::make_oneshot<std::vector<RoomHandle>>();
    if (!shared_->send(PoolCommand{PoolCommand::ListRooms{std::move(reply)}})) return {};
    return wait_reply(std::move(answer)).value_or(std::vector<RoomHandle>{});
}

std::vector<std::shared_ptr<Credentials>> ConnectionPool::list_credentials() const {
    if (!shared_) return {};
    auto [reply, answer] = common::make_oneshot<std::vector<std::shared_ptr<Credentials>>>();
    if (!shared_->send(PoolCommand{PoolCommand::ListCredentials{std::move(reply)}})) return {};
    return wait_reply(std::move(answer)).value_or(std::vector<std::shared_ptr<Credentials>>{});
}

std::optional<PoolTableSizes> ConnectionPool::table_sizes() const {
    if (!shared_) return std::nullopt;
    auto [reply, answer] = common::make_oneshot<PoolTableSizes>();
    if (!shared_->send(PoolCommand{PoolCommand::CountEntries{std::move(reply)}})) return std::nullopt;
    return wait_reply(std::move(answer));
}

}  // namespace vask::client_lib
