// A small pool of threads for blocking work (a host-name look-up, a key derivation), one per
// execution context: work started from a task runs on the pool of the task's own context, and the pool's
// shutdown (Runtime::shutdown, or the context's destruction) waits a bounded time for its threads.
//
//   auto look_up = [host, port](std::stop_token stop) { return resolve(host, port); };
//   auto r = co_await spawn_blocking(std::move(look_up));  // Result<value, JoinError>
//
// Name the function before the co_await, as above: g++ 12 destroys a lambda temporary that is created inside
// a co_await expression twice, which releases its captures twice.
//
// - The function runs on a pool thread, never on the caller's. It is called with a std::stop_token when it
//   accepts one: the token is stopped when the awaiting task is cancelled or the pool shuts down, and long
//   work should watch it.
// - Cancelling the awaiting task completes the wait at once with JoinError "cancelled" and stops the token;
//   the caller does not wait for the function to return. So the function must own what it uses (capture by
//   value, shared pointers): it may outlive the awaiting task.
// - The function's exception becomes JoinError "failed" with that exception.
// - Threads start on demand up to `max_threads` (4 unless set), and end after `keep_alive` without work.
//   Work beyond that waits in order.
// - `shutdown(limit)`: takes no new work, completes queued work as cancelled, stops the running work's tokens
//   and waits at most `limit` for the threads; threads still busy after that are left to finish on their own.
//
// Room client use: host-name resolution, so the pool thread never blocks. (Gateway requests
// run side by side on net/http's own HTTP thread instead.)
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <asio/system_executor.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <type_traits>

#include "vask/common/async/completion.h"
#include "vask/common/async/join_error.h"
#include "vask/common/result.h"

namespace vask::common {

namespace detail {
class BlockingJob {
public:
    virtual ~BlockingJob() = default;
    virtual void run(std::stop_token stop) = 0;
    // Not going to run (the pool is shut down): complete as cancelled.
    virtual void drop() = 0;
    std::stop_source stop;
};
}  // namespace detail

class BlockingPool {
public:
    struct Core;

    // The pool of the execution context behind an executor (created on first use).
    template <class Executor>
    static BlockingPool& of(const Executor& ex) {
        return of_context(asio::query(ex, asio::execution::context));
    }
    static BlockingPool& of_context(asio::execution_context& ctx);
    // The pool of the context if one has been created.
    static BlockingPool* find(asio::execution_context& ctx);

    explicit BlockingPool(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    void set_limits(std::size_t max_threads, std::chrono::milliseconds keep_alive);
    // Queues the job; false when the pool has been shut down (the job is not run).
    bool submit(std::shared_ptr<detail::BlockingJob> job);
    // See the header comment. True when every thread had ended within the limit.
    bool shutdown(std::chrono::milliseconds limit);
    // Threads alive now (busy or idle).
    std::size_t threads() const;

private:
    std::shared_ptr<Core> core_;
};

namespace detail {

template <class F>
decltype(auto) invoke_blocking(F& f, std::stop_token stop) {
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
        return f(std::move(stop));
    } else {
        return f();
    }
}

template <class F>
using BlockingResult = std::decay_t<decltype(invoke_blocking(std::declval<F&>(), std::declval<std::stop_token>()))>;

template <class F, class Done>
class BlockingJobImpl final : public BlockingJob {
public:
    using R = BlockingResult<F>;
    BlockingJobImpl(F f, std::shared_ptr<Done> done) : f_(std::move(f)), done_(std::move(done)) {}

    void run(std::stop_token token) override {
        if (token.stop_requested()) {
            done_->cancel();
            return;
        }
        try {
            if constexpr (std::is_void_v<R>) {
                invoke_blocking(f_, std::move(token));
                done_->complete(Result<void, JoinError>());
            } else {
                done_->complete(Result<R, JoinError>(invoke_blocking(f_, std::move(token))));
            }
        } catch (...) {
            done_->complete(fail(JoinError{JoinError::Kind::Failed, std::current_exception()}));
        }
    }
    void drop() override { done_->cancel(); }
    // The wait ends as cancelled before the stop is requested: a function that sees the stop and returns at
    // once would otherwise race its value into the wait first.
    void cancel() {
        done_->cancel();
        stop.request_stop();
    }

private:
    F f_;
    std::shared_ptr<Done> done_;
};

template <class Job>
class BlockingCancel {
public:
    explicit BlockingCancel(std::weak_ptr<Job> job) : job_(std::move(job)) {}
    void operator()(asio::cancellation_type type) {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                     asio::cancellation_type::total)) == asio::cancellation_type::none) {
            return;
        }
        if (auto job = job_.lock()) job->cancel();
    }

private:
    std::weak_ptr<Job> job_;
};

}  // namespace detail

// Runs `fn` (callable as fn(std::stop_token) or fn()) on the blocking pool of the completion handler's
// execution context; completes with Result<value, JoinError>.
template <class F, class Token = asio::use_awaitable_t<>>
auto spawn_blocking(F fn, Token&& token = {}) {
    using R = detail::BlockingResult<F>;
    return asio::async_initiate<Token, void(Result<R, JoinError>)>(
        [](auto handler, F f) {
            using Handler = decltype(handler);
            using Done = detail::Completion<Handler, Result<R, JoinError>>;
            using Job = detail::BlockingJobImpl<F, Done>;
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto& pool = BlockingPool::of(asio::get_associated_executor(handler, asio::system_executor()));
            detail::ContextRegistry::Mode mode;
            auto done = Done::start(std::move(handler), mode);
            if (mode != detail::ContextRegistry::Mode::Open) return;
            auto job = std::make_shared<Job>(std::move(f), done);
            if (slot.is_connected()) slot.template emplace<detail::BlockingCancel<Job>>(std::weak_ptr<Job>(job));
            if (!pool.submit(job)) job->drop();
        },
        token, std::move(fn));
}

}  // namespace vask::common
