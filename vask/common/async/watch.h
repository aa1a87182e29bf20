// Watch cell: a current value with a version, owned by one WatchSender and observed by any number of
// WatchReceivers. Receivers read the current value and wait for a newer version; they see the cell closed once
// the sender is gone.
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
    bool closed = false;
};
}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
public:
    explicit WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~WatchSender() { release(); }

    // Replaces the value and wakes every waiting receiver.
    void send(T value) {
        std::lock_guard lock(state_->mutex);
        state_->value = std::move(value);
        ++state_->version;
        state_->waiters.notify_all();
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

    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    WatchReceiver<T> subscribe() const;

private:
    void release() {
        if (!state_) return;
        auto state = std::move(state_);
        std::lock_guard lock(state->mutex);
        state->closed = true;
        state->waiters.notify_all();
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

    // Waits for a version newer than the last one seen and marks it seen: true, or false once the sender is gone
    // (without a newer version). Throws std::system_error(operation_aborted) when the task is cancelled.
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
        }
    }

    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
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
