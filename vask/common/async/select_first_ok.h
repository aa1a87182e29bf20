// select_first_ok: races asynchronous attempts and completes with the first one that succeeds.
#pragma once

#include <cassert>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "vask/common/result.h"

namespace vask::common {

namespace detail {

// co_spawn needs a default-constructible result type; Result has none, so attempts run wrapped in an optional.
template <class T, class E>
asio::awaitable<std::optional<Result<T, E>>> optional_result(asio::awaitable<Result<T, E>> attempt) {
    co_return co_await std::move(attempt);
}

template <class T, class E>
struct RaceState {
    explicit RaceState(const asio::any_io_executor& ex, std::size_t n)
        : wake(ex, asio::steady_timer::time_point::max()), signals(n), results(n), done(n, false) {}
    asio::steady_timer wake;
    std::vector<asio::cancellation_signal> signals;
    std::vector<std::optional<Result<T, E>>> results;
    std::vector<bool> done;
    std::optional<std::size_t> last_failed;  // index of the attempt that failed last in time
    std::exception_ptr exception;
    bool finished = false;  // the race has returned; late completions are ignored

    void cancel_all() {
        for (std::size_t i = 0; i < signals.size(); ++i) {
            if (!done[i]) signals[i].emit(asio::cancellation_type::terminal);
        }
    }
};

}  // namespace detail

// Runs every attempt concurrently on the current executor (as child operations of this one, not independent
// tasks). The first attempt that completes with a value completes the race with it (when several are ready at
// once, the one earlier in the list wins), and every attempt not yet finished is cancelled. An attempt that
// fails is dropped and the others go on; when all have failed, the race fails with the error of the attempt that
// failed last in time. Cancelling the race cancels every attempt. `attempts` must not be empty.
template <class T, class E>
asio::awaitable<Result<T, E>> select_first_ok(std::vector<asio::awaitable<Result<T, E>>> attempts) {
    assert(!attempts.empty());
    auto ex = co_await asio::this_coro::executor;
    const std::size_t n = attempts.size();
    auto state = std::make_shared<detail::RaceState<T, E>>(ex, n);

    for (std::size_t i = 0; i < n; ++i) {
        asio::co_spawn(ex, detail::optional_result(std::move(attempts[i])),
                       asio::bind_cancellation_slot(
                           state->signals[i].slot(), [state, i](std::exception_ptr ep, std::optional<Result<T, E>> r) {
                               state->done[i] = true;
                               if (state->finished) return;
                               if (ep) {
                                   if (!state->exception) state->exception = ep;
                               } else {
                                   if (!r->ok()) state->last_failed = i;
                                   state->results[i] = std::move(r);
                               }
                               state->wake.cancel();
                           }));
    }

    for (;;) {
        // Winner: the lowest position that holds a success.
        for (std::size_t i = 0; i < n; ++i) {
            if (state->results[i] && state->results[i]->ok()) {
                state->finished = true;
                state->cancel_all();
                co_return std::move(*state->results[i]);
            }
        }
        if (state->exception) {
            state->finished = true;
            state->cancel_all();
            std::rethrow_exception(state->exception);
        }
        bool all_done = true;
        for (std::size_t i = 0; i < n; ++i) all_done = all_done && state->done[i];
        if (all_done) {
            state->finished = true;
            co_return std::move(*state->results[*state->last_failed]);
        }
        std::error_code ec;
        state->wake.expires_at(asio::steady_timer::time_point::max());
        co_await state->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // A wake-up by an attempt shows as operation_aborted too; tell it from our own cancellation.
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) {
            state->finished = true;
            state->cancel_all();
            throw std::system_error(asio::error::operation_aborted);
        }
    }
}

}  // namespace vask::common
