// The waiting core of the async primitives (queue, one-shot reply, watch cell, join handle) and of `select`:
// coroutines park here until the primitive's state changes. A primitive keeps a WaitList next to its mutex;
// every change bumps the list's generation and wakes the parked waiters, which then look at the state again. A
// wake-up carries no item, so a waiter that is cancelled (or resumes late) never loses anything.
//
// Waiters may live on any executor; a parked waiter keeps its executor's work count up, so an io_context does
// not run out of work while a task waits. Tasks must run on a serial executor (an io_context run by one thread,
// or a strand), since cancellation and completion of one wait are delivered through that executor.
//
// Parked handlers are registered with their execution context (context_registry.h): a runtime shutdown
// cancels them, and destroying the context destroys them unrun, so a wake-up after that does nothing.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "vask/common/async/completion.h"

namespace vask::common::detail {

// Guarded by the owning primitive's mutex.
class WaitList {
public:
    std::uint64_t generation() const { return generation_; }
    std::uint64_t next_id() { return next_id_++; }

    // Parks `handler` (void(std::error_code)) under `id`. The result must be kept until the primitive's lock is
    // released and dropped after: it holds a handler that a closed context refused, whose destruction may take
    // primitive locks.
    template <class Handler>
    [[nodiscard]] std::shared_ptr<ContextBound> park(std::uint64_t id, Handler&& handler) {
        ContextRegistry::Mode mode;
        auto c = Completion<std::decay_t<Handler>, std::error_code>::start(std::move(handler), mode);
        if (mode == ContextRegistry::Mode::Open) entries_.push_back({id, c});
        return c;
    }

    // Parks something that is woken together with other lists (a wait on several sources).
    void park_wakeable(std::uint64_t id, std::shared_ptr<Wakeable> w) { entries_.push_back({id, std::move(w)}); }

    // Bumps the generation and wakes every parked waiter.
    void notify_all() {
        ++generation_;
        auto entries = std::move(entries_);
        entries_.clear();
        for (auto& e : entries) e.wait->wake({});
    }

    // Completes the waiter with operation_aborted if it is still parked.
    void cancel(std::uint64_t id) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->id == id) {
                auto wait = std::move(it->wait);
                entries_.erase(it);
                wait->wake(asio::error::operation_aborted);
                return;
            }
        }
    }

    // Drops the waiter without waking it.
    void remove(std::uint64_t id) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->id == id) {
                entries_.erase(it);
                return;
            }
        }
    }

    bool empty() const { return entries_.empty(); }

private:
    struct Entry {
        std::uint64_t id;
        std::shared_ptr<Wakeable> wait;
    };
    std::vector<Entry> entries_;
    std::uint64_t next_id_ = 1;
    std::uint64_t generation_ = 0;
};

// State: any type with members `mutex` (a std::mutex or a reference to one) and `WaitList waiters`.
template <class State>
class CancelWait {
public:
    CancelWait(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    void operator()(asio::cancellation_type type) {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                     asio::cancellation_type::total)) == asio::cancellation_type::none) {
            return;
        }
        // Copy what is needed: the completion may destroy this object as soon as the lock is released.
        auto state = state_.lock();
        auto id = id_;
        if (!state) return;
        std::lock_guard lock(state->mutex);
        state->waiters.cancel(id);
    }

private:
    std::weak_ptr<State> state_;
    std::uint64_t id_;
};

// Waits until the state's generation differs from `seen` (immediately if it already does). Throws
// std::system_error(operation_aborted) when the awaiting task is cancelled.
template <class State, class Token = asio::use_awaitable_t<>>
auto async_wait_change(std::shared_ptr<State> state, std::uint64_t seen, Token&& token = {}) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [](auto handler, std::shared_ptr<State> st, std::uint64_t seen_generation) {
            std::shared_ptr<ContextBound> parked;  // released after the lock
            std::unique_lock lock(st->mutex);
            if (st->waiters.generation() != seen_generation) {
                lock.unlock();
                auto ex = asio::get_associated_executor(handler);
                asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(std::error_code()); });
                return;
            }
            std::uint64_t id = st->waiters.next_id();
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.template emplace<CancelWait<State>>(std::weak_ptr<State>(st), id);
            parked = st->waiters.park(id, std::move(handler));
        },
        token, std::move(state), seen);
}

// After a wake-up: throws std::system_error(operation_aborted) if the waiting task has been cancelled meanwhile,
// so that a cancelled wait takes nothing even when its wake-up and its cancellation arrive together.
inline asio::awaitable<void> throw_if_cancelled() {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
}

// What one `select` round waits for: generations of wait lists, and a point in time. Up to four lists are kept
// without an allocation. The wait itself, async_wait_any, is in wait_any.h.
class WaitSet {
public:
    struct Arm {
        std::shared_ptr<void> keep;
        std::mutex* mutex = nullptr;
        WaitList* list = nullptr;
        std::uint64_t seen = 0;
        std::uint64_t id = 0;  // set once parked
    };

    template <class State>
    void on(std::shared_ptr<State> state, std::uint64_t seen) {
        Arm arm;
        arm.mutex = &state->mutex;
        arm.list = &state->waiters;
        arm.keep = std::move(state);
        arm.seen = seen;
        if (count_ < inline_.size()) {
            inline_[count_] = std::move(arm);
        } else {
            more_.push_back(std::move(arm));
        }
        ++count_;
    }
    void until(std::chrono::steady_clock::time_point t) {
        if (!deadline_ || t < *deadline_) deadline_ = t;
    }
    bool empty() const { return count_ == 0 && !deadline_; }

    std::size_t size() const { return count_; }
    Arm& operator[](std::size_t i) { return i < inline_.size() ? inline_[i] : more_[i - inline_.size()]; }
    const std::optional<std::chrono::steady_clock::time_point>& deadline() const { return deadline_; }

private:
    std::array<Arm, 4> inline_;
    std::vector<Arm> more_;
    std::size_t count_ = 0;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace vask::common::detail
