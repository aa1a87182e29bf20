// select: waits for whichever of several sources is ready first and takes from that one only. Nothing is taken
// from a source that does not win, so racing two queues, or a queue and a timer, never drops an item (unlike
// Asio's `||`, whose losing branch may already have taken its item when it is cancelled).
//
//   auto ev = co_await select(commands, tick);        // std::variant<std::optional<Cmd>, time_point>
//   switch (ev.index()) {
//       case 0: if (auto cmd = std::get<0>(std::move(ev))) handle(*cmd); else shut_down(); break;
//       case 1: on_tick(); break;
//   }
//
// Sources and what their branch holds:
//   Receiver<T>&          std::optional<T>: the next item, nullopt once the queue is closed and drained
//   OneshotReceiver<T>&   std::optional<T>: the value, nullopt when the sender went away without one
//   WatchReceiver<T>&     bool: a newer version (marked seen), false once every writer is gone
//   JoinHandle<T>&        Result<T, JoinError>: the task's outcome (the task runs on while it loses)
//   Interval&             the due tick's scheduled time (missed ticks come one after another)
//   Deadline{t}           std::monostate from t on
//   sender.closed_source()  std::monostate once the queue's receiver is closed or gone
// Any other type with `std::optional<X> select_poll(detail::WaitSet&)` works too: it returns what it takes
// when ready, and otherwise registers what it waits for in the set and takes nothing.
//
// When several sources are ready, `select` picks one at random, each with the same chance, on every call, so no
// source starves another; `select_biased` always prefers the earlier argument. Cancelling the waiting task
// throws std::system_error(operation_aborted) and takes nothing. A source whose end is final (closed queue,
// finished task) stays ready: stop selecting on it once it has reported its end. Sources passed as lvalues
// are used in place; temporaries (Deadline, closed_source) are kept for the duration of the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "vask/common/async/wait_any.h"
#include "vask/common/async/wait_list.h"

namespace vask::common {

namespace detail {

template <class S>
using SelectValue = typename std::decay_t<decltype(std::declval<S&>().select_poll(std::declval<WaitSet&>()))>::value_type;

// A small per-thread generator for the fair choice; quality does not matter here.
inline std::uint32_t select_random() {
    thread_local std::uint64_t s = 0x9E3779B97F4A7C15ull ^ reinterpret_cast<std::uintptr_t>(&s);
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<std::uint32_t>(s >> 32);
}

template <std::size_t I, class Out, class Tuple>
bool select_try(std::size_t which, Tuple& sources, WaitSet& ws, std::optional<Out>& out) {
    if constexpr (I < std::tuple_size_v<Tuple>) {
        if (which != I) return select_try<I + 1>(which, sources, ws, out);
        auto got = std::get<I>(sources).select_poll(ws);
        if (!got) return false;
        out.emplace(std::in_place_index<I>, std::move(*got));
        return true;
    } else {
        return false;
    }
}

template <class... Sources>
asio::awaitable<std::variant<SelectValue<Sources>...>> select_impl(bool fair, Sources&&... sources) {
    using Out = std::variant<SelectValue<Sources>...>;
    constexpr std::size_t n = sizeof...(Sources);
    std::tuple<Sources...> held(std::forward<Sources>(sources)...);
    for (;;) {
        WaitSet ws;
        std::optional<Out> out;
        const std::size_t first = fair ? select_random() % n : 0;
        for (std::size_t k = 0; k < n; ++k) {
            if (select_try<0, Out>((first + k) % n, held, ws, out)) co_return std::move(*out);
        }
        co_await async_wait_any(std::move(ws));
        // A cancellation that arrived together with the wake-up wins: a cancelled select takes nothing.
        co_await throw_if_cancelled();
    }
}

}  // namespace detail

// Waits until one of the sources is ready and takes from that one (a fair random pick among ready ones).
template <class... Sources>
asio::awaitable<std::variant<detail::SelectValue<Sources>...>> select(Sources&&... sources) {
    static_assert(sizeof...(Sources) > 0);
    return detail::select_impl(true, std::forward<Sources>(sources)...);
}

// As select, but among ready sources the earliest argument wins.
template <class... Sources>
asio::awaitable<std::variant<detail::SelectValue<Sources>...>> select_biased(Sources&&... sources) {
    static_assert(sizeof...(Sources) > 0);
    return detail::select_impl(false, std::forward<Sources>(sources)...);
}

}  // namespace vask::common
