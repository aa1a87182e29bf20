// Watch cell: a current value with a version, written through WatchSenders and observed by any number of
// WatchReceivers. Receivers read the current value and wait for a newer version; they see the cell closed once
// every sender is gone.
//
// A WatchSender can be copied: each copy is one more writer of the same cell, and the cell closes when the last
// one goes. That is how a task lends its writer out (the room task hands a second writer of its state cell and
// of its current-connection cell to its interception handlers) while keeping its own.
//
// `read(f)` runs `f` on the value under the cell's lock, without a copy, for readers that must hold the value
// while they use it (sending a datagram through the current connection); `f` must not wait or take the cell's
// lock again. `modify(f)` changes the value in place.
//
// Room client use: `WatchSender<PersistentState> state(initial); auto reader = state.subscribe();`; the reader
// goes into the shared room record, the writer (and copies of it) stay with the room task.
#pragma once

#include <memory>
#include <mutex>

#include "vask/common/async/wait_list.h"

namespace vask::common {

namespace detail {
template <class T>
struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}
    std::mutex mutex;
    WaitList waiters;
    T value;
    std::uint64_t version = 0;
    std::size_t writers = 1;
    bool closed = false;
};
}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
public:
    explicit WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
    // Another writer of the same cell.
    WatchSender(const WatchSender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->writers;
        }
    }
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~WatchSender() { release(); }

    // Replaces the value and wakes every waiting receiver.
    void send(T value) {
        {
            std::lock_guard lock(state_->mutex);
            std::swap(state_->value, value);
            ++state_->version;
            state_->waiters.notify_all();
        }
        // The old value (now in `value`) is released outside the lock.
    }

    // Changes the value in place under the cell's lock; a new version only when `f` returns true.
    template <class F>
    bool send_if_modified(F&& f) {
        std::lock_guard lock(state_->mutex);
        if (!f(state_->value)) return false;
        ++state_->version;
        state_->waiters.notify_all();
        return true;
    }

    // Changes the value in place under the cell's lock; always a new version.
    template <class F>
    void modify(F&& f) {
        std::lock_guard lock(state_->mutex);
        f(state_->value);
        ++state_->version;
        state_->waiters.notify_all();
    }

    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    template <class F>
    decltype(auto) read(F&& f) const {
        std::lock_guard lock(state_->mutex);
        return f(static_cast<const T&>(state_->value));
    }

    WatchReceiver<T> subscribe() const;

private:
    void release() {
        if (!state_) return;
        auto state = std::move(state_);
        std::lock_guard lock(state->mutex);
        if (--state->writers == 0) {
            state->closed = true;
            state->waiters.notify_all();
        }
    }

    std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
public:
    // A copy of the current value (does not mark it seen).
    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // A copy of the current value, marking its version seen.
    T borrow_and_update() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }

    // Runs `f` on the current value under the cell's lock (does not mark it seen).
    template <class F>
    decltype(auto) read(F&& f) const {
        std::lock_guard lock(state_->mutex);
        return f(static_cast<const T&>(state_->value));
    }

    // Waits for a version newer than the last one seen and marks it seen: true, or false once every sender is
    // gone (without a newer version). Throws std::system_error(operation_aborted) when the task is cancelled.
    asio::awaitable<bool> changed() {
        for (;;) {
            std::uint64_t generation;
            {
                std::lock_guard lock(state_->mutex);
                if (state_->version != seen_) {
                    seen_ = state_->version;
                    co_return true;
                }
                if (state_->closed) co_return false;
                generation = state_->waiters.generation();
            }
            co_await detail::async_wait_change(state_, generation);
            co_await detail::throw_if_cancelled();
        }
    }

    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

    // For select: what changed() would give, and it marks the version seen only when picked.
    std::optional<bool> select_poll(detail::WaitSet& ws) {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
            seen_ = state_->version;
            return true;
        }
        if (state_->closed) return false;
        ws.on(state_, state_->waiters.generation());
        return std::nullopt;
    }

private:
    friend class WatchSender<T>;
    WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
        : state_(std::move(state)), seen_(seen) {}

    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
    std::lock_guard lock(state_->mutex);
    return WatchReceiver<T>(state_, state_->version);
}

}  // namespace vask::common
