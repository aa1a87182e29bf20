// Job: one call of an awaitable method, from the Python future it completes to the work that runs on the bridge
// runtime, and the hand-over between them.
//
//   Running    the work waits on the runtime. Cancelling the future signals the work to stop (on the runtime).
//   Finished   the work has ended; the job waits for the completion thread.
//   Scheduled  the completion thread has made the Python result and scheduled its delivery on the loop.
//   Closed     delivered, or dropped.
//
// A stream's call keeps the queue item it took in its ItemSlot (item_slot.h), which any of these steps cancels
// when the future will not take the value; other calls carry their value in the outcome.
//
// The asyncio objects (loop, future, context) are touched only under the interpreter lock, and released when
// the job closes under it; a job abandoned while the interpreter finalizes keeps them (nothing may touch them).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <asio.hpp>

#include <exception>
#include <memory>
#include <mutex>

#include "kavo_voice/bridge/item_slot.h"
#include "kavo_voice/bridge/outcome.h"

namespace kavo_voice::bridge {

class Job : public std::enable_shared_from_this<Job> {
public:
    // Interpreter lock held; takes new references to the three objects.
    Job(PyObject* loop, PyObject* future, PyObject* context, std::shared_ptr<ItemSlot> slot);
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Interpreter lock held: adds the future's done-callback that cancels the work. False with an error set.
    bool watch_future();

    // The runtime thread: the work ended (with an exception when it failed or was cancelled).
    void finished(std::exception_ptr error, Outcome outcome);

    // The completion thread, interpreter lock held: builds the result and schedules its delivery on the loop.
    void complete();

    // The completion thread, without the interpreter lock, while the interpreter finalizes: hands a value back
    // and forgets the Python side.
    void abandon();

    // Emitted on the runtime thread when the future is cancelled while the work runs.
    asio::cancellation_signal& signal() { return signal_; }

    // Interpreter lock held (the loop's thread): the future's done-callback, the scheduled delivery, and the
    // release of a delivery callable that never ran (its loop closed).
    void on_future_done(PyObject* future);
    void deliver(PyObject* value, bool is_error);
    void delivery_dropped();

private:
    enum class Phase { Running, Finished, Scheduled, Closed };

    // The value is not delivered: close the job, release its Python objects, hand a held item back.
    void drop();
    void release_python();

    std::mutex mutex_;
    Phase phase_ = Phase::Running;
    bool cancel_requested_ = false;
    Outcome outcome_;
    std::shared_ptr<ItemSlot> slot_;
    asio::cancellation_signal signal_;
    PyObject* loop_;
    PyObject* future_;
    PyObject* context_;
};

}  // namespace kavo_voice::bridge
