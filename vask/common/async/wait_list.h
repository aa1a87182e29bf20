// The waiting core of the async primitives (queue, one-shot reply, watch cell, join handle): coroutines park
// here until the primitive's state changes. A primitive keeps a WaitList next to its mutex; every change bumps
// the list's generation and wakes the parked waiters, which then look at the state again. A wake-up carries no
// item, so a waiter that is cancelled (or resumes late) never loses anything.
//
// Waiters may live on any executor; a parked waiter keeps its executor's work count up, so an io_context does
// not run out of work while a task waits. Tasks must run on a serial executor (an io_context run by one thread,
// or a strand), since cancellation and completion of one wait are delivered through that executor.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace vask::common::detail {

class PendingWait {
public:
    virtual ~PendingWait() = default;
    // Hands the result to the waiter's executor (never inline).
    virtual void complete(std::error_code ec) = 0;
};

template <class Handler>
class PendingWaitImpl final : public PendingWait {
public:
    explicit PendingWaitImpl(Handler handler)
        : work_(asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                             asio::execution::outstanding_work.tracked)),
          handler_(std::move(handler)) {}

    void complete(std::error_code ec) override {
        asio::post(work_, [h = std::move(handler_), ec]() mutable {
            auto slot = asio::get_associated_cancellation_slot(h);
            if (slot.is_connected()) slot.clear();
            std::move(h)(ec);
        });
    }

private:
    using Executor = std::decay_t<decltype(asio::prefer(
        std::declval<asio::associated_executor_t<Handler, asio::system_executor>>(),
        asio::execution::outstanding_work.tracked))>;
    Executor work_;
    Handler handler_;
};

// Guarded by the owning primitive's mutex.
class WaitList {
public:
    std::uint64_t generation() const { return generation_; }
    std::uint64_t next_id() { return next_id_++; }

    template <class Handler>
    void park(std::uint64_t id, Handler&& handler) {
        entries_.push_back({id, std::make_unique<PendingWaitImpl<std::decay_t<Handler>>>(std::move(handler))});
    }

    // Bumps the generation and wakes every parked waiter.
    void notify_all() {
        ++generation_;
        auto entries = std::move(entries_);
        entries_.clear();
        for (auto& e : entries) e.wait->complete({});
    }

    // Completes the waiter with operation_aborted if it is still parked.
    void cancel(std::uint64_t id) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->id == id) {
                auto wait = std::move(it->wait);
                entries_.erase(it);
                wait->complete(asio::error::operation_aborted);
                return;
            }
        }
    }

    bool empty() const { return entries_.empty(); }

private:
    struct Entry {
        std::uint64_t id;
        std::unique_ptr<PendingWait> wait;
    };
    std::vector<Entry> entries_;
    std::uint64_t next_id_ = 1;
    std::uint64_t generation_ = 0;
};

// State: any type with members `std::mutex mutex` and `WaitList waiters`.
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
            std::unique_lock lock(st->mutex);
            std::uint64_t id = st->waiters.next_id();
            if (st->waiters.generation() != seen_generation) {
                PendingWaitImpl<decltype(handler)>(std::move(handler)).complete({});
                return;
            }
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.template emplace<CancelWait<State>>(std::weak_ptr<State>(st), id);
            st->waiters.park(id, std::move(handler));
        },
        token, std::move(state), seen);
}

}  // namespace vask::common::detail
