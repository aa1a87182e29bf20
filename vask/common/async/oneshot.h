// One-shot reply: a single value from one sender to one receiver.
// - Destroying the sender without sending completes the receiver with "closed" (nullopt).
// - Sending to a receiver that is gone hands the value back to the sender.
// - `select(reply, ...)` (select.h) takes the value only when it picks this branch.
//
// Room client use: a command that wants an answer carries a OneshotSender; the requester keeps the
// OneshotReceiver and awaits `recv()`: nullopt means the task dropped the command unanswered (it ended).
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "vask/common/result.h"
#include "vask/common/async/wait_list.h"

namespace vask::common {

namespace detail {
template <class T>
struct OneshotState {
    std::mutex mutex;
    WaitList waiters;
    std::optional<T> value;
    bool sender_done = false;  // sent or dropped
    bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
public:
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotSender() { release(); }

    // Delivers the value; when the receiver is gone the value comes back as the error.
    Result<void, T> send(T value) {
        auto state = std::move(state_);
        if (!state) return fail(std::move(value));
        std::lock_guard lock(state->mutex);
        state->sender_done = true;
        if (!state->receiver_alive) return fail(std::move(value));
        state->value.emplace(std::move(value));
        state->waiters.notify_all();
        return {};
    }

    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

    void release() {
        if (!state_) return;
        auto state = std::move(state_);
        std::lock_guard lock(state->mutex);
        state->sender_done = true;
        state->waiters.notify_all();
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotReceiver() { release(); }

    // The value, or nullopt when the sender went away without sending. Throws std::system_error
    // (operation_aborted) when the waiting task is cancelled; the value, if it comes, stays for a later call.
    asio::awaitable<std::optional<T>> recv() {
        for (;;) {
            std::uint64_t seen;
            {
                std::lock_guard lock(state_->mutex);
                if (state_->value) {
                    std::optional<T> out = std::move(state_->value);
                    state_->value.reset();
                    co_return out;
                }
                if (state_->sender_done) co_return std::nullopt;
                seen = state_->waiters.generation();
            }
            co_await detail::async_wait_change(state_, seen);
            co_await detail::throw_if_cancelled();
        }
    }

    // The value if it has arrived.
    std::optional<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        std::optional<T> out = std::move(state_->value);
        state_->value.reset();
        return out;
    }

    // True once the value has arrived or the sender is gone.
    bool is_ready() const {
        std::lock_guard lock(state_->mutex);
        return state_->value.has_value() || state_->sender_done;
    }

    // For select: what recv would give (the value, or nullopt once the sender is gone), taken only when ready.
    std::optional<std::optional<T>> select_poll(detail::WaitSet& ws) {
        std::lock_guard lock(state_->mutex);
        if (state_->value) {
            std::optional<T> out = std::move(state_->value);
            state_->value.reset();
            return out;
        }
        if (state_->sender_done) return std::optional<std::optional<T>>(std::in_place);
        ws.on(state_, state_->waiters.generation());
        return std::nullopt;
    }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

    void release() {
        if (!state_) return;
        auto state = std::move(state_);
        std::optional<T> dropped;  // destroyed outside the lock
        std::lock_guard lock(state->mutex);
        state->receiver_alive = false;
        dropped.swap(state->value);
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace vask::common
