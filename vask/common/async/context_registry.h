// The registry of one execution context (an io_context, a strand's context, the system context): every
// completion that our primitives park and every task that `spawn` starts on that context is linked here.
//
// - `drain()` (the runtime's shutdown) cancels all of them at once: parked waits complete with
//   operation_aborted, tasks are aborted, and waits parked while draining are cancelled at once.
// - When the context is destroyed, `close()` runs first (from the context's own service shutdown, before the
//   context's scheduler goes) and destroys every parked handler unrun. That releases the coroutine frames held
//   by our wait lists, with whatever they own (connections, sockets), and a later wake-up (a send on a queue
//   after the io_context is gone) finds nothing to run.
//
// Users of the async primitives never touch this; Runtime::shutdown drives it.
#pragma once

#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace vask::common::detail {

class ContextRegistry;

// Something linked into a context's registry: a parked completion or a spawned task.
class ContextBound : public std::enable_shared_from_this<ContextBound> {
public:
    ContextBound() = default;
    ContextBound(const ContextBound&) = delete;
    ContextBound& operator=(const ContextBound&) = delete;
    virtual ~ContextBound();

    // A wait: complete now as cancelled. A task: request its abort. Thread-safe; does nothing once done.
    virtual void cancel() = 0;
    // The context is going away: destroy what would have run on it, without running it. Never called with a
    // primitive's lock held.
    virtual void abandon() = 0;

protected:
    // Leaves the registry (after completion). Thread-safe, idempotent.
    void unlink();

private:
    friend class ContextRegistry;
    std::shared_ptr<ContextRegistry> registry_;
    ContextBound* prev_ = nullptr;
    ContextBound* next_ = nullptr;
    int list_ = -1;  // the registry list it is linked into; -1 when not linked
};

class ContextRegistry {
public:
    enum class Mode { Open, Draining, Closed };
    enum List { Waits = 0, Tasks = 1 };

    // The registry of the context behind an executor (created on first use).
    template <class Executor>
    static std::shared_ptr<ContextRegistry> of(const Executor& ex) {
        return of_context(asio::query(ex, asio::execution::context));
    }
    static std::shared_ptr<ContextRegistry> of_context(asio::execution_context& ctx);

    // Links `b` into list `l` unless the registry is closed; returns the mode it found. A caller that gets
    // Draining cancels its wait (or aborts its task) at once; one that gets Closed was not linked and must
    // drop what it holds without running it.
    Mode link(const std::shared_ptr<ContextRegistry>& self, ContextBound* b, List l);

    std::size_t count(List l) const;
    Mode mode() const;

    // Cancels every linked wait and aborts every linked task; later links find Draining.
    void drain();
    // Abandons every linked wait and stops accepting links. Called when the context shuts down.
    void close();

private:
    friend class ContextBound;
    void unlink(ContextBound* b);
    std::vector<std::shared_ptr<ContextBound>> snapshot_locked(List l);

    mutable std::mutex mutex_;
    Mode mode_ = Mode::Open;
    ContextBound* heads_[2] = {nullptr, nullptr};
    std::size_t counts_[2] = {0, 0};
};

}  // namespace vask::common::detail
