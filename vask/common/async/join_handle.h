// Spawned coroutine tasks with a join handle: another task can wait for the end of the task and read its
// result, or abort it. Dropping the handle detaches the task, which runs on.
//
// - `spawn(where, task)` starts `task` on an executor (or an execution context's executor). The task may return
//   any type, `Result<T, E>` included; `join()` gives `Result<T, JoinError>`.
// - Abort delivers terminal cancellation to the task at its current (or next) wait; the waits of this system's
//   primitives and Asio's own operations then throw std::system_error(operation_aborted), which ends the task
//   with JoinError "cancelled". A task that is destroyed unrun or half-run (its runtime shut down) also ends as
//   cancelled for whoever joins it.
// - Every task is registered with its execution context, so Runtime::shutdown (runtime.h) aborts them all.
// - `select(handle, ...)` (select.h) takes the outcome only when it picks this branch; the task keeps running
//   while other branches win. That is the lossless way to race an operation that is not one of our primitives
//   (a stream read, a connection's end): spawn it once, then select on its handle round after round.
// - `timeout(limit, op)` runs `op` as a child task with a time limit.
// Run tasks on a serial executor (an io_context run by one thread, or a strand).
//
// A coroutine lambda that captures must outlive its task: keep it in a named variable (the captures live in
// the lambda object, not in the coroutine frame). And inside a coroutine, name any capturing lambda before the
// co_await that uses it: g++ 12 destroys a lambda temporary of a co_await expression twice.
//
// Room client use: the pool spawns each room task with `spawn(executor, run_room_task(...))` and keeps the
// handle to wait for the task's end (`co_await handle.join()`); the worker spawns its join tasks detached.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "vask/common/result.h"
#include "vask/common/async/join_error.h"
#include "vask/common/async/wait_list.h"

namespace vask::common {

namespace detail {

template <class T>
struct JoinState final : ContextBound {
    using Outcome = Result<T, JoinError>;
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    explicit JoinState(asio::any_io_executor ex) : executor(std::move(ex)) {}

    std::mutex mutex;
    WaitList waiters;
    std::optional<Outcome> outcome;
    std::optional<Value> value;  // the task's value, stored by the task itself just before it ends
    bool abort_requested = false;
    asio::cancellation_signal signal;  // used only on the task's executor
    asio::any_io_executor executor;

    void finish(Outcome result) {
        {
            std::lock_guard lock(mutex);
            if (outcome) return;
            outcome.emplace(std::move(result));
            waiters.notify_all();
        }
        unlink();
    }

    // Ends the task with the value it stored. (g++ 12 takes the move of a variant-holding value out of the
    // optional for a read of uninitialised memory.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    void finish_value() {
        {
            std::lock_guard lock(mutex);
            if (outcome) return;
            if constexpr (std::is_void_v<T>) {
                outcome.emplace();
            } else {
                outcome.emplace(std::move(*value));
            }
            value.reset();
            waiters.notify_all();
        }
        unlink();
    }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

    void abort() {
        {
            std::lock_guard lock(mutex);
            if (outcome || abort_requested) return;
            abort_requested = true;
        }
        asio::post(executor, [state = std::static_pointer_cast<JoinState>(shared_from_this())] {
            state->signal.emit(asio::cancellation_type::terminal);
        });
    }

    void cancel() override { abort(); }
    void abandon() override {}  // tasks end through their frames, which the context destroys

    JoinError error_from(std::exception_ptr e) {
        std::lock_guard lock(mutex);
        if (abort_requested) return JoinError{JoinError::Kind::Cancelled, e};
        try {
            std::rethrow_exception(e);
        } catch (const std::system_error& err) {
            if (err.code() == asio::error::operation_aborted) return JoinError{JoinError::Kind::Cancelled, e};
        } catch (...) {
        }
        return JoinError{JoinError::Kind::Failed, e};
    }
};

// The task's body: runs it and keeps its value in the state (Asio's co_spawn would need a default value).
template <class T>
asio::awaitable<void> run_task(asio::awaitable<T> task, std::shared_ptr<JoinState<T>> state) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        state->value.emplace();
    } else {
        state->value.emplace(co_await std::move(task));
    }
}

// co_spawn's completion handler. Destroyed without being called (the context went away with the task in it),
// it ends the task as cancelled.
template <class T>
class TaskDone {
public:
    explicit TaskDone(std::shared_ptr<JoinState<T>> state) : state_(std::move(state)) {}
    TaskDone(TaskDone&& other) noexcept : state_(std::move(other.state_)) {}
    TaskDone& operator=(TaskDone&&) = delete;
    ~TaskDone() {
        if (state_) state_->finish(fail(JoinError{}));
    }

    void operator()(std::exception_ptr e) {
        auto state = std::move(state_);
        if (e) {
            state->finish(fail(state->error_from(e)));
        } else {
            state->finish_value();
        }
    }

private:
    std::shared_ptr<JoinState<T>> state_;
};

}  // namespace detail

template <class T>
class JoinHandle {
public:
    JoinHandle() = default;

    // Waits for the task to end: its value, or the JoinError (cancelled, or failed with the exception it threw).
    // One caller takes the outcome.
    asio::awaitable<Result<T, JoinError>> join() {
        for (;;) {
            std::uint64_t seen;
            {
                std::lock_guard lock(state_->mutex);
                if (state_->outcome) co_return std::move(*state_->outcome);
                seen = state_->waiters.generation();
            }
            co_await detail::async_wait_change(state_, seen);
        }
    }

    // The outcome if the task has ended (taken), without waiting.
    std::optional<Result<T, JoinError>> try_join() {
        std::lock_guard lock(state_->mutex);
        if (!state_->outcome) return std::nullopt;
        return std::optional<Result<T, JoinError>>(std::move(*state_->outcome));
    }

    // Requests the task's end. Does nothing once it has ended.
    void abort() const {
        if (state_) state_->abort();
    }

    bool is_finished() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->outcome.has_value();
    }

    explicit operator bool() const { return state_ != nullptr; }

    // For select: the outcome, taken only when this branch is picked.
    std::optional<Result<T, JoinError>> select_poll(detail::WaitSet& ws) {
        std::lock_guard lock(state_->mutex);
        if (state_->outcome) {
            std::optional<Result<T, JoinError>> out(std::move(*state_->outcome));
            return out;
        }
        ws.on(state_, state_->waiters.generation());
        return std::nullopt;
    }

private:
    template <class ExecutorOrContext, class U>
    friend JoinHandle<U> spawn(ExecutorOrContext&& where, asio::awaitable<U> task);
    explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> s) : state_(std::move(s)) {}

    std::shared_ptr<detail::JoinState<T>> state_;
};

// Starts the task on the executor (or the execution context's executor) and returns its handle.
template <class ExecutorOrContext, class T>
JoinHandle<T> spawn(ExecutorOrContext&& where, asio::awaitable<T> task) {
    auto ex = [&] {
        if constexpr (std::is_base_of_v<asio::execution_context, std::decay_t<ExecutorOrContext>>) {
            return where.get_executor();
        } else {
            return where;
        }
    }();
    auto state = std::make_shared<detail::JoinState<T>>(asio::any_io_executor(ex));
    auto registry = detail::ContextRegistry::of(ex);
    const auto mode = registry->link(registry, state.get(), detail::ContextRegistry::Tasks);
    asio::co_spawn(ex, detail::run_task(std::move(task), state),
                   asio::bind_cancellation_slot(state->signal.slot(), detail::TaskDone<T>(state)));
    if (mode == detail::ContextRegistry::Mode::Draining) state->abort();
    return JoinHandle<T>(std::move(state));
}

// Runs the operation as a child task on the current executor with a time limit: its value, or nullopt when the
// limit passed first (the child is aborted then). Rethrows what the operation throws. The caller being cancelled
// aborts the child too.
template <class T, class Rep, class Period>
asio::awaitable<std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>> timeout(
    std::chrono::duration<Rep, Period> limit, asio::awaitable<T> op) {
    using Out = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    auto ex = co_await asio::this_coro::executor;
    JoinHandle<T> child = spawn(ex, std::move(op));
    auto expired = std::make_shared<bool>(false);
    auto timer = std::make_shared<asio::steady_timer>(ex, limit);
    timer->async_wait([child, expired](std::error_code ec) {
        if (!ec) {
            *expired = true;
            child.abort();
        }
    });
    std::optional<Result<T, JoinError>> result;
    try {
        result.emplace(co_await child.join());
    } catch (...) {
        timer->cancel();
        child.abort();
        throw;
    }
    timer->cancel();
    if (result->ok()) {
        if constexpr (std::is_void_v<T>) {
            co_return Out{};
        } else {
            co_return std::move(*result).value();
        }
    }
    if (*expired && result->error().is_cancelled()) co_return std::nullopt;
    if (!result->error().exception) throw std::system_error(asio::error::operation_aborted);  // dropped unrun
    std::rethrow_exception(result->error().exception);
}

}  // namespace vask::common
