// Unbounded multi-producer, single-consumer queue for commands and events between tasks and threads.
// - Sending never blocks and works from any thread; it fails (handing nothing back) once the receiver is gone.
// - Senders are counted: copying a Sender adds one, destroying one removes one. The receiver sees "closed"
//   (nullopt) only after every sender is gone AND every queued item has been received.
// - A receive that is cancelled while it waits loses nothing: items stay queued until a receive returns them.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "vask/common/async/wait_list.h"

namespace vask::common {

namespace detail {
template <class T>
struct QueueState {
    std::mutex mutex;
    WaitList waiters;
    std::deque<T> items;
    std::size_t senders = 1;
    bool receiver_alive = true;
    bool receiver_closed = false;  // the receiver stopped accepting new items
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Queues the item; false (the item dropped) when the receiver is gone or closed.
    bool send(T item) const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive || state_->receiver_closed) return false;
        state_->items.push_back(std::move(item));
        state_->waiters.notify_all();
        return true;
    }

    // True once the receiver is gone or closed.
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive || state_->receiver_closed;
    }

    // Whether two senders feed the same receiver.
    bool same_queue(const Sender& other) const { return state_ == other.state_; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_queue();
    explicit Sender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) return;
        auto state = std::move(state_);  // outlives the lock below
        std::lock_guard lock(state->mutex);
        if (--state->senders == 0) state->waiters.notify_all();
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The next item, or nullopt once the queue is closed and drained. Throws std::system_error
    // (operation_aborted) when the receiving task is cancelled; no item is lost then.
    asio::awaitable<std::optional<T>> recv() {
        for (;;) {
            std::uint64_t seen;
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->items.empty()) {
                    T item = std::move(state_->items.front());
                    state_->items.pop_front();
                    co_return std::optional<T>(std::move(item));
                }
                if (state_->senders == 0 || state_->receiver_closed) co_return std::nullopt;
                seen = state_->waiters.generation();
            }
            co_await detail::async_wait_change(state_, seen);
        }
    }

    // An item if one is queued now.
    std::optional<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        if (state_->items.empty()) return std::nullopt;
        T item = std::move(state_->items.front());
        state_->items.pop_front();
        return item;
    }

    // Stops accepting new items; those already queued can still be received.
    void close() {
        std::lock_guard lock(state_->mutex);
        state_->receiver_closed = true;
        state_->waiters.notify_all();
    }

    // True when every sender is gone (queued items may remain).
    bool senders_gone() const {
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0;
    }

    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_queue();
    explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) return;
        std::deque<T> dropped;  // destroyed outside the lock
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->items);
        }
        state_.reset();
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue() {
    auto state = std::make_shared<detail::QueueState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vask::common
