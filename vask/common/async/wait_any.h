// async_wait_any: one wait on several wait lists (wait_list.h) and a point in time, the wait of `select` and of
// the timers. It parks one waiter on every list of a WaitSet, and a steady timer for the set's deadline; whichever
// fires first completes the wait, and the waiter's executor then unparks the rest. Nothing is taken.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_executor.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "vask/common/async/completion.h"
#include "vask/common/async/wait_list.h"

namespace vask::common::detail {

// The parks of one wait on several lists; unparked on the waiter's executor once the wait has completed.
struct AnyWaitParks {
    WaitSet set;  // arms with a non-zero id are parked
    std::optional<asio::steady_timer> timer;

    void unpark() {
        for (std::size_t i = 0; i < set.size(); ++i) {
            auto& arm = set[i];
            if (arm.id == 0) continue;
            std::lock_guard lock(*arm.mutex);
            arm.list->remove(arm.id);
            arm.id = 0;
        }
        if (timer) timer->cancel();
    }
};

// The waiter's handler with the unparking in front; executor and cancellation slot are the waiter's.
template <class Handler>
struct AnyWaitHandler {
    Handler inner;
    std::shared_ptr<AnyWaitParks> parks;

    using executor_type = asio::associated_executor_t<Handler, asio::system_executor>;
    executor_type get_executor() const noexcept { return asio::get_associated_executor(inner, asio::system_executor()); }
    using cancellation_slot_type = asio::associated_cancellation_slot_t<Handler>;
    cancellation_slot_type get_cancellation_slot() const noexcept { return asio::get_associated_cancellation_slot(inner); }

    void operator()(std::error_code ec) {
        auto p = std::move(parks);
        p->unpark();
        p.reset();
        std::move(inner)(ec);
    }
};

class AnyWaitCancel {
public:
    explicit AnyWaitCancel(std::weak_ptr<Wakeable> w) : wait_(std::move(w)) {}
    void operator()(asio::cancellation_type type) {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                     asio::cancellation_type::total)) == asio::cancellation_type::none) {
            return;
        }
        if (auto w = wait_.lock()) w->wake(asio::error::operation_aborted);
    }

private:
    std::weak_ptr<Wakeable> wait_;
};

template <class Handler>
struct AnyWaitInit {
    static void start(Handler handler, WaitSet ws) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        auto parks = std::make_shared<AnyWaitParks>();
        parks->set = std::move(ws);
        ContextRegistry::Mode mode;
        using Done = Completion<AnyWaitHandler<Handler>, std::error_code>;
        auto done = Done::start(AnyWaitHandler<Handler>{std::move(handler), parks}, mode);
        if (mode != ContextRegistry::Mode::Open) return;  // cancelled already, or refused (dropped here)
        if (slot.is_connected()) slot.template emplace<AnyWaitCancel>(std::weak_ptr<Wakeable>(done));
        // Unparking runs on this executor, after this function: the set is not touched concurrently.
        WaitSet& set = parks->set;
        for (std::size_t i = 0; i < set.size(); ++i) {
            auto& arm = set[i];
            std::unique_lock lock(*arm.mutex);
            if (arm.list->generation() != arm.seen) {
                lock.unlock();
                done->wake({});
                return;
            }
            arm.id = arm.list->next_id();
            arm.list->park_wakeable(arm.id, done);
        }
        if (set.deadline()) {
            parks->timer.emplace(ex, *set.deadline());
            parks->timer->async_wait([done](std::error_code ec) {
                if (!ec) done->wake({});
            });
        }
    }
};

// Waits until any list of the set changes from its seen generation or the set's deadline passes; completes
// with success then, or with operation_aborted when the waiting task is cancelled. Nothing is taken.
template <class Token = asio::use_awaitable_t<>>
auto async_wait_any(WaitSet ws, Token&& token = {}) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [](auto handler, WaitSet set) { AnyWaitInit<decltype(handler)>::start(std::move(handler), std::move(set)); },
        token, std::move(ws));
}

}  // namespace vask::common::detail
