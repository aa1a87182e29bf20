// A parked completion handler that is safe against its execution context going away: it runs at most once, on
// its own executor (never inline), and when the context is destroyed first it is destroyed unrun instead.
// Wait lists, select and the blocking pool park their handlers in one of these.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/system_executor.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>

#include "vask/common/async/context_registry.h"
#include "vask/common/async/join_error.h"
#include "vask/common/result.h"

namespace vask::common::detail {

// What a wait list wakes: a parked completion, or one branch of a wait on several lists.
class Wakeable {
public:
    virtual ~Wakeable() = default;
    // ec: success (the state changed) or operation_aborted. Thread-safe; only the first call counts.
    virtual void wake(std::error_code ec) = 0;
};

// The arguments a completion gets when it is cancelled instead of completed.
template <class... Args>
struct Cancelled;
template <>
struct Cancelled<std::error_code> {
    static std::tuple<std::error_code> args() { return {asio::error::operation_aborted}; }
};
template <class T>
struct Cancelled<Result<T, JoinError>> {
    static std::tuple<Result<T, JoinError>> args() { return {fail(JoinError{})}; }
};

template <class Handler, class... Args>
class Completion final : public ContextBound, public Wakeable {
    using Executor = std::decay_t<decltype(asio::prefer(
        std::declval<asio::associated_executor_t<Handler, asio::system_executor>>(),
        asio::execution::outstanding_work.tracked))>;

public:
    explicit Completion(Handler handler)
        : work_(asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                             asio::execution::outstanding_work.tracked)),
          handler_(std::move(handler)) {}

    // Makes the completion and links it into its context's registry. `mode` tells the caller what it found:
    // Open (parked), Draining (already cancelled: its handler is posted), Closed (not linked; the caller drops
    // it outside any primitive lock, which destroys the handler unrun).
    static std::shared_ptr<Completion> start(Handler handler, ContextRegistry::Mode& mode) {
        auto registry = ContextRegistry::of(asio::get_associated_executor(handler, asio::system_executor()));
        auto c = std::make_shared<Completion>(std::move(handler));
        mode = registry->link(registry, c.get(), ContextRegistry::Waits);
        if (mode == ContextRegistry::Mode::Draining) c->cancel();
        return c;
    }

    // Posts the handler with `args` to its executor unless it has run, been cancelled or been abandoned.
    void complete(Args... args) {
        // The lock is held across the post: the context's shutdown abandons this completion under the same lock,
        // so a post that got here first reaches a scheduler that is still alive.
        std::lock_guard lock(mutex_);
        if (!handler_) return;
        unlink();
        auto work = std::move(*work_);
        work_.reset();
        asio::post(work, [h = std::move(*handler_), t = std::tuple<Args...>(std::move(args)...)]() mutable {
            auto slot = asio::get_associated_cancellation_slot(h);
            if (slot.is_connected()) slot.clear();
            std::apply(std::move(h), std::move(t));
        });
        handler_.reset();
    }

    bool done() const {
        std::lock_guard lock(mutex_);
        return !handler_;
    }

    void cancel() override { std::apply([this](auto&&... a) { complete(std::move(a)...); }, Cancelled<Args...>::args()); }

    void wake(std::error_code ec) override {
        if constexpr (std::is_same_v<std::tuple<Args...>, std::tuple<std::error_code>>) {
            complete(ec);
        } else {
            cancel();
        }
    }

    void abandon() override {
        std::unique_lock lock(mutex_);
        work_.reset();
        if (!handler_) return;
        Handler handler(std::move(*handler_));
        handler_.reset();
        lock.unlock();
        unlink();
        // `handler` is destroyed on return, outside the lock: it may own a coroutine frame whose locals release
        // primitives (and so take their locks) or own further parked completions.
    }

private:
    mutable std::mutex mutex_;
    std::optional<Executor> work_;
    std::optional<Handler> handler_;
};

}  // namespace vask::common::detail
