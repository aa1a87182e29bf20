// The pool loop: commands, the tick, and the shutdown sequence.
#include "vask/client_lib/pool/loop.h"

#include <asio/this_coro.hpp>

#include "vask/client_lib/connection/command.h"
#include "vask/client_lib/connection/handle.h"
#include "vask/client_lib/pool/pool.h"
#include "vask/client_lib/room/shared.h"
#include "vask/client_lib/room_handle.h"
#include "vask/common/async/select.h"
#include "vask/common/async/timer.h"
#include "vask/common/log.h"

namespace vask::client_lib::connection_pool {

namespace {

// Used for every reply, so a requester that stopped waiting never makes the loop fail.
template <class T>
void answer(common::OneshotSender<T>& reply, T value) {
    (void)reply.send(std::move(value));  // a requester that has gone releases the value with the result
}

// The connection for the key: the live one, or a new one that replaces a dead entry.
Connection get_connection(PoolLoopState& state, const asio::any_io_executor& executor, const ConnectionKey& key) {
    // An entry is reused only if its connection is still held somewhere and its worker has not
    // ended. Otherwise the code falls through, and insert_or_assign replaces the entry.
    if (auto found = state.connections.find(key); found != state.connections.end()) {
        if (auto live = found->second.upgrade(); live && !live->is_closed()) return std::move(*live);
    }
    // Holds the pool only weakly and looks the sink up on each call, so a connection never keeps
    // the pool alive. It yields null once the pool has gone.
    SinkSource sink = [pool = state.pool]() -> std::shared_ptr<DownstreamSink> {
        auto context = pool.lock();
        return context ? context->sink() : nullptr;
    };
    Connection created = Connection::create(executor, std::move(sink), key.server(), state.connection_settings);
    // Only a weak handle is stored. The requester keeps the connection alive, and on_tick drops
    // the entry once nobody holds it.
    state.connections.insert_or_assign(key, created.downgrade());
    return created;
}

// No branch awaits anything, so one command can never hold up the queue or the tick.
void handle_command(PoolLoopState& state, const asio::any_io_executor& executor, PoolCommand command) {
    std::visit(
        [&](auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, PoolCommand::AddCredentials>) {
                answer(c.reply, Credentials::add(state.credentials, std::move(c.token), std::move(c.room)));
            } else if constexpr (std::is_same_v<C, PoolCommand::Spawn>) {
                // The task starts at once on the pool executor. Its join handle is kept so that
                // on_tick and shut_down can await it.
                state.rooms.push_back({std::move(c.room), common::spawn(executor, std::move(c.task))});
            } else if constexpr (std::is_same_v<C, PoolCommand::GetConnection>) {
                answer(c.reply, get_connection(state, executor, c.key));
            } else if constexpr (std::is_same_v<C, PoolCommand::ListConnections>) {
                std::vector<Connection> live;
                for (const auto& [key, weak] : state.connections) {
                    if (auto connection = weak.upgrade()) live.push_back(std::move(*connection));
                }
                answer(c.reply, std::move(live));
            } else if constexpr (std::is_same_v<C, PoolCommand::ListRooms>) {
                std::vector<RoomHandle> live;
                for (const auto& entry : state.rooms) {
                    if (auto room = entry.room.upgrade()) live.push_back(std::move(*room));
                }
                answer(c.reply, std::move(live));
            } else if constexpr (std::is_same_v<C, PoolCommand::ListCredentials>) {
                answer(c.reply, Credentials::list(state.credentials));
            } else if constexpr (std::is_same_v<C, PoolCommand::Shutdown>) {
                // After the queued commands are handled, the receive yields none and run_pool
                // leaves its loop.
                state.commands.close();  // what is queued already is still handled
            } else if constexpr (std::is_same_v<C, PoolCommand::CountEntries>) {
                // The counts include dead entries that the next tick has not pruned yet.
                answer(c.reply, PoolTableSizes{state.rooms.size(), state.connections.size(), state.credentials.size()});
            }
        },
        command.value);
}

asio::awaitable<void> on_tick(PoolLoopState& state, const asio::any_io_executor& executor) {
    Credentials::refresh_all(state.credentials, executor, state.token_source);

    // Connections whose worker has ended, and entries whose connection nobody holds any more, are forgotten.
    for (auto it = state.connections.begin(); it != state.connections.end();) {
        auto live = it->second.upgrade();
        if (!live || live->is_closed()) {
            it = state.connections.erase(it);
        } else {
            ++it;
        }
    }

    // Rooms whose task has ended (or is ending: its queue is closed) are forgotten once the task is over.
    for (std::size_t i = 0; i < state.rooms.size();) {
        auto& entry = state.rooms[i];
        if (!entry.task.is_finished() && !entry.room.is_closed()) {
            ++i;
            continue;
        }
        // The handle is moved out before its slot is overwritten and popped, and the task is
        // joined only after the vector is consistent again.
        auto task = std::move(entry.task);
        if (i + 1 != state.rooms.size()) entry = std::move(state.rooms.back());
        state.rooms.pop_back();
        (void)co_await task.join();
    }
}

// Waits for every task, at most until `deadline`; those still running then are aborted.
asio::awaitable<void> join_all(std::vector<common::JoinHandle<void>> tasks, common::SteadyClock::time_point deadline) {
    // The tasks are awaited one after another against one shared deadline. With three tasks and a
    // 5000 ms limit, a first task taking 4 s leaves the rest 1 s together.
    for (auto& task : tasks) {
        auto ended = co_await common::select_biased(task, common::Deadline{deadline});
        // Index 1 means the deadline came first. Because the select is biased, a task that ended
        // exactly at the deadline still counts as ended.
        if (ended.index() == 1) task.abort();
    }
}

asio::awaitable<void> close_connection(WeakConnection connection) { co_await connection.close(); }

asio::awaitable<void> shut_down(PoolLoopState& state, const asio::any_io_executor& executor) {
    KAVO_LOG(Debug, log_target, "pool shutting down");
    // Rooms still connecting give up; joined rooms are asked to close.
    state.closing.send(true);
    std::vector<common::JoinHandle<void>> rooms;
    for (auto& entry : state.rooms) {
        if (auto room = entry.room.upgrade()) {
            // A room whose command queue is already closed is not asked again. Its task is awaited
            // all the same.
            if (!room->shared().commands.is_closed()) room->close();
        }
        rooms.push_back(std::move(entry.task));
    }
    state.rooms.clear();
    co_await join_all(std::move(rooms), common::SteadyClock::now() + state.shutdown_limit);

    std::vector<common::JoinHandle<void>> closes;
    // Each close runs as its own task, so the closes proceed side by side under one limit.
    for (auto& [key, connection] : state.connections) closes.push_back(common::spawn(executor, close_connection(connection)));
    co_await join_all(std::move(closes), common::SteadyClock::now() + state.shutdown_limit);
    // The tables are cleared only after the waits, so no strong reference outlives the loop
    // through them.
    state.connections.clear();
    state.credentials.clear();
}

}  // namespace

asio::awaitable<common::Result<std::string, std::string>> request_reconnect_token(const Credentials& credentials) {
    const std::string prefix = "renewal token request rejected; ";
    std::optional<common::OneshotReceiver<TokenResult>> reply;
    {
        auto room = credentials.room().upgrade();
        if (!room) co_return common::fail(std::string("room closed"));
        auto current = room->shared().current_connection();
        if (!current) co_return common::fail(std::string("no connection"));
        reply.emplace(current->first.get_reconnect_token(current->second));
    }
    // Neither the room nor its connection is held while the answer is awaited.
    auto answer = co_await common::select_biased(*reply, common::Deadline{common::SteadyClock::now() +
                                                                            credentials::answer_limit});
    // Index 1 is the deadline, reached before any answer.
    if (answer.index() == 1) co_return common::fail(prefix + "timed out");
    auto token = std::get<0>(std::move(answer));
    // An empty answer means the one-shot sender was dropped without a reply.
    if (!token) co_return common::fail(prefix + "connection reset");
    if (!token->ok()) co_return common::fail(prefix + token->error().text());
    // Unwraps the received optional and then the successful result.
    co_return std::move(**token);
}

asio::awaitable<void> run_pool(PoolLoopState& state) {
    const auto executor = co_await asio::this_coro::executor;
    common::Interval tick(tick_period);
    for (;;) {
        auto event = co_await common::select(state.commands, tick);
        if (event.index() == 1) {
            co_await on_tick(state, executor);
            continue;
        }
        auto command = std::get<0>(std::move(event));
        // An empty receive means the queue is closed and drained. This happens after a Shutdown
        // command, or when the last PoolContext releases the sender.
        if (!command) break;
        handle_command(state, executor, std::move(*command));
    }
    // Runs after every exit from the loop, so rooms and connections are always closed before
    // run_pool returns.
    co_await shut_down(state, executor);
}

}  // namespace vask::client_lib::connection_pool
