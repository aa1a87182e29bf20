// Timers on the steady clock: sleeping, an interval whose missed ticks are not skipped, and a deadline that can
// be a branch of `select` (select.h). `timeout(limit, op)` lives in join_handle.h.
//
// - `co_await sleep(d)`, `co_await sleep_until(t)`: cancellable like every wait (abort throws operation_aborted).
// - `Interval`: ticks at start, start + period, start + 2 * period, ... Each tick is taken once. A tick that
//   fell due while the owner was busy is not skipped: the missed ticks come one after another, at once, the
//   next time the owner waits (so the owner sees every tick, late). `co_await interval.tick()` gives the tick's
//   scheduled time; `select(commands, interval)` takes a tick only when it picks that branch.
// - `Deadline{t}`: a select branch that is ready from `t` on (bounding one round of a select loop).
//
// Room client use: the pool loop makes `Interval tick(500ms)` (first tick due at once) and loops on
// `select(commands, tick)`; the room task sleeps its back-off with `co_await sleep_until(loop_start + delay)`.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <variant>

#include "vask/common/async/wait_any.h"
#include "vask/common/async/wait_list.h"

namespace vask::common {

using SteadyClock = std::chrono::steady_clock;

inline asio::awaitable<void> sleep_until(SteadyClock::time_point t) {
    asio::steady_timer timer(co_await asio::this_coro::executor, t);
    co_await timer.async_wait(asio::use_awaitable);
}

template <class Rep, class Period>
asio::awaitable<void> sleep(std::chrono::duration<Rep, Period> d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

class Interval {
public:
    // The first tick is due at `first` (now by default).
    explicit Interval(SteadyClock::duration period, SteadyClock::time_point first = SteadyClock::now())
        : period_(period), next_(first) {}

    SteadyClock::duration period() const { return period_; }
    // When the next tick falls (or fell) due.
    SteadyClock::time_point next_due() const { return next_; }

    // Waits for the next tick and takes it: its scheduled time.
    asio::awaitable<SteadyClock::time_point> tick();

    // For select: the next tick if it is due, taken only when this branch is picked.
    std::optional<SteadyClock::time_point> select_poll(detail::WaitSet& ws) {
        if (SteadyClock::now() >= next_) {
            const auto due = next_;
            next_ += period_;
            return due;
        }
        ws.until(next_);
        return std::nullopt;
    }

private:
    SteadyClock::duration period_;
    SteadyClock::time_point next_;
};

inline asio::awaitable<SteadyClock::time_point> Interval::tick() {
    for (;;) {
        detail::WaitSet ws;
        if (auto due = select_poll(ws)) co_return *due;
        co_await detail::async_wait_any(std::move(ws));
        co_await detail::throw_if_cancelled();
    }
}

// A select branch that is ready from `at` on; its value is std::monostate.
struct Deadline {
    SteadyClock::time_point at;

    std::optional<std::monostate> select_poll(detail::WaitSet& ws) const {
        if (SteadyClock::now() >= at) return std::monostate{};
        ws.until(at);
        return std::nullopt;
    }
};

}  // namespace vask::common
