// Job: one call of an awaitable method, from the Python future it completes to the work that runs on the bridge
// runtime (or, for a stream's call parked on its queue, to the thread that hands it its item), and the hand-over
// between them.
//
//   Running    the work waits on the runtime (or the call is parked). Cancelling the future, or closing its
//              loop, signals the work to stop (on the runtime), or runs the call's stop (unparks it).
//   Finished   the work has ended; the job waits on its loop's waker (loop_waker.h), or for the completion
//              thread when the loop has none.
//   Scheduled  the completion thread has made the Python result and scheduled its delivery on the loop, in one
//              callback with the other results it made for that loop (the loop's waker makes and delivers the
//              result in one step, on the loop's thread).
//   Closed     delivered, or dropped.
//
// A stream's call keeps the queue item it took in its ItemSlot (item_slot.h), which any of these steps cancels
// when the future will not take the value; other calls carry their value in the outcome.
//
// The asyncio objects (loop, future) are touched only under the interpreter lock, and released (with the loop's
// waker) when the job closes under it, or when its loop closes first; a job abandoned while the interpreter
// finalizes keeps them (nothing may touch them).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <asio.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "kavo_voice/binding/py_ref.h"
#include "kavo_voice/bridge/item_slot.h"
#include "kavo_voice/bridge/outcome.h"

namespace kavo_voice::bridge {

class LoopWaker;

class Job : public std::enable_shared_from_this<Job> {
public:
    // Interpreter lock held; takes new references to the two objects.
    Job(PyObject* loop, PyObject* future, std::shared_ptr<ItemSlot> slot);
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Interpreter lock held: adds the future's done-callback that cancels the work. False with an error set.
    bool watch_future();

    // Interpreter lock held, before the job can finish: the finished job goes to this waker of its loop instead
    // of the completion thread (unless the loop no longer listens); the waker withdraws the job if its loop
    // closes first (loop_closed). Null: the loop takes no readers.
    void set_waker(std::shared_ptr<LoopWaker> waker);

    // A call whose value comes from outside the bridge runtime (a reader parked on a queue): what stops its wait
    // when the future is cancelled first. Set before the future's loop runs again.
    void set_stop(std::function<void()> stop);

    // The runtime thread (or, for a call without work on the runtime, the thread that has its value): the work
    // ended (with an exception when it failed or was cancelled). Never takes the interpreter lock.
    void finished(std::exception_ptr error, Outcome outcome);

    // The completion thread, interpreter lock held: builds the result; false when nothing is to be delivered
    // (the job is then closed). `loop` is the loop to schedule the delivery on.
    bool prepare(binding::PyRef& loop, binding::PyRef& value, bool& is_error);

    // The loop's thread, interpreter lock held (its waker's callback): builds the result and sets it on the
    // future, or hands the value back when the future is done.
    void deliver_on_loop();

    // Interpreter lock held: the finished job will not be delivered (its loop closed); the value goes back.
    void not_delivered();

    // Without the interpreter lock, while the interpreter finalizes: hands a value back and forgets the Python
    // side.
    void abandon();

    // Interpreter lock held: the job's loop stopped listening. When the loop has closed, the call is withdrawn as
    // a cancelled one is: a parked call leaves its queue (the next item goes to the next reader), the work on
    // the runtime is stopped, an item taken goes back, and the loop, the future and the waker are released now.
    // A loop still running (its reader was removed) gets the call's value through the completion thread.
    void loop_closed();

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
    // The caller will take no value (its future was cancelled, or its loop closed): stops the wait or the work,
    // hands a held item back and releases the Python objects.
    void withdraw();
    void release_python();

    std::mutex mutex_;
    Phase phase_ = Phase::Running;
    bool cancel_requested_ = false;
    std::function<void()> stop_;
    Outcome outcome_;
    std::shared_ptr<ItemSlot> slot_;
    std::shared_ptr<LoopWaker> waker_;
    asio::cancellation_signal signal_;
    PyObject* loop_;
    PyObject* future_;
    PyObject* done_callback_ = nullptr;  // the future's done-callback, while it may still be needed
};

// The results that the completion thread has made for one loop, delivered there by one scheduled callback.
struct Delivery {
    std::shared_ptr<Job> job;
    binding::PyRef value;
    bool is_error = false;
};

// The completion thread, interpreter lock held: schedules the deliveries on their loop with one
// call_soon_threadsafe; those it cannot (the loop closed) are dropped, their values handed back.
void schedule_deliveries(binding::PyRef loop, std::vector<Delivery> deliveries);

}  // namespace kavo_voice::bridge
