// Unbounded multi-producer, single-consumer queue for commands and events between tasks and threads.
// - Sending never blocks and works from any thread; it fails (handing nothing back) once the receiver is gone.
// - Senders are counted: copying a Sender adds one, destroying one removes one. The receiver sees "closed"
//   (nullopt) only after every sender is gone AND every queued item has been received.
// - A receive that is cancelled while it waits loses nothing: items stay queued until a receive returns them.
// - A WeakSender (Sender::downgrade) does not count as a sender and does not keep the queue open; `upgrade`
//   gives a Sender only while at least one Sender still exists. Use it where a handle must not keep a task's
//   queue alive (a weak connection handle, a pool's table of connections).
// - `Sender::closed()` waits until the receiver has closed the queue or is gone (a handle waiting for its task
//   to end). `select(rx, ...)` takes at most one item from this queue, and only when it picks this queue.
//
// Room client use: one queue per task (pool, room, connection worker) for its commands; the task owns the
// Receiver and waits on it with `co_await rx.recv()`, or with `select(rx, other_source)` (select.h) when it
// waits on more than one thing. Replies travel in one-shots (oneshot.h) inside the commands.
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
    WaitList waiters;  // the receiver
    // Senders waiting for the receiver to close or go (not woken by sends).
    struct CloseWait {
        std::mutex& mutex;
        WaitList waiters;
    } close_wait{mutex, {}};
    std::deque<T> items;
    std::size_t senders = 1;
    bool receiver_alive = true;
    bool receiver_closed = false;  // the receiver stopped accepting new items

    bool closed_for_senders() const { return !receiver_alive || receiver_closed; }
};
}  // namespace detail

template <class T>
class Receiver;
template <class T>
class WeakSender;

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
        if (state_->closed_for_senders()) return false;
        state_->items.push_back(std::move(item));
        state_->waiters.notify_all();
        return true;
    }

    // True once the receiver is gone or closed.
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->closed_for_senders();
    }

    // Waits until the receiver is closed or gone. Throws std::system_error(operation_aborted) when the waiting
    // task is cancelled.
    asio::awaitable<void> closed() const {
        if (!state_) co_return;
        auto view = close_view();
        for (;;) {
            std::uint64_t seen;
            {
                std::lock_guard lock(state_->mutex);
                if (state_->closed_for_senders()) co_return;
                seen = view->waiters.generation();
            }
            co_await detail::async_wait_change(view, seen);
        }
    }

    // Whether two senders feed the same receiver.
    bool same_queue(const Sender& other) const { return state_ == other.state_; }

    // A sender that does not count as one (see the header comment).
    WeakSender<T> downgrade() const;

    // For select: a source that is ready once the receiver is closed or gone (Sender::closed as a select branch).
    struct ClosedSource {
        const Sender* sender;
        std::optional<std::monostate> select_poll(detail::WaitSet& ws) const {
            if (!sender->state_) return std::monostate{};
            auto view = sender->close_view();
            std::lock_guard lock(sender->state_->mutex);
            if (sender->state_->closed_for_senders()) return std::monostate{};
            ws.on(view, view->waiters.generation());
            return std::nullopt;
        }
    };
    ClosedSource closed_source() const { return ClosedSource{this}; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_queue();
    friend class WeakSender<T>;
    using State = detail::QueueState<T>;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<typename State::CloseWait> close_view() const {
        return std::shared_ptr<typename State::CloseWait>(state_, &state_->close_wait);
    }

    void release() {
        if (!state_) return;
        auto state = std::move(state_);  // outlives the lock below
        std::lock_guard lock(state->mutex);
        if (--state->senders == 0) state->waiters.notify_all();
    }

    std::shared_ptr<State> state_;
};

template <class T>
class WeakSender {
public:
    WeakSender() = default;

    // A counted Sender while at least one Sender of the queue exists; none otherwise.
    std::optional<Sender<T>> upgrade() const {
        auto state = state_.lock();
        if (!state) return std::nullopt;
        std::lock_guard lock(state->mutex);
        if (state->senders == 0) return std::nullopt;
        ++state->senders;
        return Sender<T>(state);
    }

    // True once the receiver is closed or gone, or nothing of the queue is left.
    bool is_closed() const {
        auto state = state_.lock();
        if (!state) return true;
        std::lock_guard lock(state->mutex);
        return state->closed_for_senders();
    }

    bool same_queue(const Sender<T>& other) const { return !state_.owner_before(other.state_) && !other.state_.owner_before(state_); }

private:
    friend class Sender<T>;
    explicit WeakSender(std::weak_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
    std::weak_ptr<detail::QueueState<T>> state_;
};

template <class T>
WeakSender<T> Sender<T>::downgrade() const {
    return WeakSender<T>(state_);
}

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
    // (operation_aborted) when the receiving task is cancelled; no item is taken then, also when the
    // cancellation arrives together with an item.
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
            co_await detail::throw_if_cancelled();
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

    // Stops accepting new items; those already queued can still be received. Wakes the senders' `closed()`.
    void close() {
        std::lock_guard lock(state_->mutex);
        state_->receiver_closed = true;
        state_->waiters.notify_all();
        state_->close_wait.waiters.notify_all();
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

    // For select: the next item (as recv gives it: nullopt once closed and drained), taken only when ready.
    std::optional<std::optional<T>> select_poll(detail::WaitSet& ws) {
        std::lock_guard lock(state_->mutex);
        if (!state_->items.empty()) {
            std::optional<T> item(std::move(state_->items.front()));
            state_->items.pop_front();
            return item;
        }
        if (state_->senders == 0 || state_->receiver_closed) return std::optional<std::optional<T>>(std::in_place);
        ws.on(state_, state_->waiters.generation());
        return std::nullopt;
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
            state_->close_wait.waiters.notify_all();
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
