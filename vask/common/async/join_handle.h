// Spawned coroutine tasks with a join handle: another task can wait for the end of the task and read its
// result, or abort it. Dropping the handle detaches the task, which runs on.
//
// Abort delivers terminal cancellation to the task at its current (or next) wait; the waits of this system's
// primitives and Asio's own operations then throw std::system_error(operation_aborted), which ends the task.
// Run tasks on a serial executor (an io_context run by one thread, or a strand).
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

#include "vask/common/result.h"
#include "vask/common/async/wait_list.h"

namespace vask::common {

struct JoinError {
    enum class Kind { Cancelled, Failed } kind = Kind::Cancelled;
    std::exception_ptr exception;  // for Failed: what the task threw
    bool is_cancelled() const { return kind == Kind::Cancelled; }
};

namespace detail {
template <class T>
struct JoinState {
    using Outcome = Result<T, JoinError>;
    explicit JoinState(asio::any_io_executor ex) : executor(std::move(ex)) {}
    std::mutex mutex;
    WaitList waiters;
    std::optional<Outcome> outcome;
    bool abort_requested = false;
    asio::cancellation_signal signal;  // used only on the task's executor
    asio::any_io_executor executor;

    void finish(Outcome result) {
        std::lock_guard lock(mutex);
        outcome.emplace(std::move(result));
        waiters.notify_all();
    }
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

    // Requests the task's end. Does nothing once it has ended.
    void abort() const {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->outcome) return;
            state_->abort_requested = true;
        }
        asio::post(state_->executor, [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
    }

    bool is_finished() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->outcome.has_value();
    }

    explicit operator bool() const { return state_ != nullptr; }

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
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(ex, std::move(task),
                       asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                           if (e) {
                               state->finish(fail(state->error_from(e)));
                           } else {
                               state->finish({});
                           }
                       }));
    } else {
        asio::co_spawn(ex, std::move(task),
                       asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e, T value) {
                           if (e) {
                               state->finish(fail(state->error_from(e)));
                           } else {
                               state->finish(std::move(value));
                           }
                       }));
    }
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
    std::rethrow_exception(result->error().exception);
}

}  // namespace vask::common
