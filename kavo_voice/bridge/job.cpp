// Job: the hand-over of one awaitable call between the bridge runtime, the completion thread and the loop.
#include "kavo_voice/bridge/job.h"

#include <string>
#include <system_error>
#include <utility>

#include "kavo_voice/binding/py_ref.h"
#include "kavo_voice/bridge/completion_thread.h"
#include "kavo_voice/bridge/loop_waker.h"
#include "kavo_voice/bridge/method_names.h"
#include "kavo_voice/bridge/runtime.h"
#include "kavo_voice/error.h"

namespace kavo_voice::bridge {

using binding::PyRef;

namespace {

const char* const kCapsuleName = "kavo_voice.bridge.job";

struct Holder {
    std::shared_ptr<Job> job;
};

const char* const kBatchCapsuleName = "kavo_voice.bridge.deliveries";

// The deliveries of one scheduled callback; those not delivered when it is released (it never ran: its loop
// closed, or the handle was cancelled) are dropped.
struct Batch {
    std::vector<Delivery> deliveries;
};

Holder* holder_of(PyObject* capsule) {
    return static_cast<Holder*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

void release_holder(PyObject* capsule) {
    Holder* holder = holder_of(capsule);
    if (holder == nullptr) {
        PyErr_Clear();
        return;
    }
    delete holder;
}

void release_batch(PyObject* capsule) {
    auto* batch = static_cast<Batch*>(PyCapsule_GetPointer(capsule, kBatchCapsuleName));
    if (batch == nullptr) {
        PyErr_Clear();
        return;
    }
    // Newest first: each item goes back to the front of its queue, so its queue ends up in the order it had.
    for (auto delivery = batch->deliveries.rbegin(); delivery != batch->deliveries.rend(); ++delivery) {
        delivery->job->delivery_dropped();
    }
    delete batch;
}

PyObject* future_done(PyObject* self, PyObject* future) {
    Holder* holder = holder_of(self);
    if (holder == nullptr) return nullptr;
    holder->job->on_future_done(future);
    Py_RETURN_NONE;
}

// The scheduled callback: every value of the batch to its future, in the order the completion thread made them.
PyObject* deliver_batch(PyObject* self, PyObject*) {
    auto* batch = static_cast<Batch*>(PyCapsule_GetPointer(self, kBatchCapsuleName));
    if (batch == nullptr) return nullptr;
    std::vector<Delivery> deliveries = std::move(batch->deliveries);
    batch->deliveries.clear();
    for (auto& delivery : deliveries) delivery.job->deliver(delivery.value.get(), delivery.is_error);
    Py_RETURN_NONE;
}

PyMethodDef future_done_def = {"kavo_future_done", reinterpret_cast<PyCFunction>(future_done), METH_O, nullptr};
PyMethodDef deliver_batch_def = {"kavo_deliver", reinterpret_cast<PyCFunction>(deliver_batch), METH_NOARGS, nullptr};

// A callable that keeps the job alive (new reference, or null with an error set).
PyObject* job_callable(std::shared_ptr<Job> job, PyMethodDef* def) {
    auto* holder = new Holder{std::move(job)};
    PyObject* capsule = PyCapsule_New(holder, kCapsuleName, &release_holder);
    if (capsule == nullptr) {
        delete holder;
        return nullptr;
    }
    PyObject* callable = PyCFunction_New(def, capsule);
    Py_DECREF(capsule);
    return callable;
}

// A method call that answers a truth value; an error counts as true (the safe answer: do not deliver).
bool answer_of(const PyRef& answer) {
    int truth = answer ? PyObject_IsTrue(answer.get()) : -1;
    if (truth < 0) {
        PyErr_Clear();
        return true;
    }
    return truth != 0;
}
bool ask(PyObject* object, const char* method) {
    return answer_of(PyRef::steal(PyObject_CallMethod(object, method, nullptr)));
}
bool ask(PyObject* object, PyObject* method) {
    return answer_of(PyRef::steal(PyObject_CallMethodNoArgs(object, method)));
}

}  // namespace

Job::Job(PyObject* loop, PyObject* future, std::shared_ptr<ItemSlot> slot)
    : slot_(std::move(slot)), loop_(Py_NewRef(loop)), future_(Py_NewRef(future)) {}

bool Job::watch_future() {
    PyRef callback = PyRef::steal(job_callable(shared_from_this(), &future_done_def));
    if (!callback) return false;
    PyRef added = PyRef::steal(PyObject_CallMethodOneArg(future_, method_names().add_done_callback, callback.get()));
    if (!added) return false;
    std::lock_guard lock(mutex_);
    done_callback_ = callback.release();
    return true;
}

void Job::set_waker(std::shared_ptr<LoopWaker> waker) {
    if (!waker) return;
    waker->watch(weak_from_this());
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
}

void Job::set_stop(std::function<void()> stop) {
    std::lock_guard lock(mutex_);
    stop_ = std::move(stop);
}

void Job::finished(std::exception_ptr error, Outcome outcome) {
    bool enqueue = false;
    std::shared_ptr<LoopWaker> waker;
    {
        std::lock_guard lock(mutex_);
        if (phase_ != Phase::Running) return;
        waker = waker_;
        if (cancel_requested_) {
            phase_ = Phase::Closed;  // the cancellation has handed back whatever the work took
        } else {
            if (error) {
                std::string text = "unknown failure";
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    text = e.what();
                } catch (...) {
                }
                outcome_ = Outcome::failure(std::move(text));
            } else {
                outcome_ = std::move(outcome);
            }
            phase_ = Phase::Finished;
            enqueue = true;
        }
    }
    if (!enqueue && slot_) slot_->cancel();
    if (!enqueue) return;
    if (waker && waker->post(shared_from_this())) return;
    completion_thread_enqueue(shared_from_this());
}

void Job::on_future_done(PyObject* future) {
    if (ask(future, method_names().cancelled)) withdraw();
}

void Job::loop_closed() {
    PyRef loop;
    {
        std::lock_guard lock(mutex_);
        if (phase_ == Phase::Closed) return;
        loop = PyRef::borrow(loop_);
    }
    if (loop && ask(loop.get(), "is_closed")) withdraw();
}

void Job::withdraw() {
    bool stop_work = false;
    std::function<void()> stop;
    {
        std::lock_guard lock(mutex_);
        if (phase_ == Phase::Closed || cancel_requested_) return;
        cancel_requested_ = true;
        if (phase_ == Phase::Running) {
            stop_work = true;  // finished() then closes the job
            stop = std::move(stop_);
        } else {
            phase_ = Phase::Closed;
        }
    }
    // An item the work took goes back now, before the caller can ask for the next one; a parked call refuses
    // the items handed to it from here on.
    if (slot_) slot_->cancel();
    release_python();
    if (!stop_work) return;
    if (stop) {
        stop();
        finished(nullptr, Outcome::end());  // closes the job
    } else {
        asio::post(runtime(), [self = shared_from_this()] { self->signal_.emit(asio::cancellation_type::terminal); });
    }
}

bool Job::prepare(PyRef& loop, PyRef& value, bool& is_error) {
    // Local copies: Python code run below may let the loop's thread in, whose cancellation releases the job's
    // references and hands its item back (the payload object stays alive in the local copy).
    Outcome outcome;
    PyRef future;
    {
        std::lock_guard lock(mutex_);
        if (phase_ != Phase::Finished) return false;
        phase_ = Phase::Scheduled;
        outcome.kind = outcome_.kind;
        outcome.payload = outcome_.payload;
        outcome.message = outcome_.message;
        loop = PyRef::borrow(loop_);
        future = PyRef::borrow(future_);
    }
    if (slot_ && outcome.kind == Outcome::Kind::Value && !outcome.payload) {
        outcome.payload = slot_->peek();
        if (!outcome.payload) {  // cancelled meanwhile
            drop();
            return false;
        }
    }
    // A future whose cancellation has not reached its done-callback yet, or a loop that has closed, takes
    // nothing: the value goes back.
    if (!loop || !future || ask(future.get(), method_names().cancelled) || ask(loop.get(), "is_closed")) {
        drop();
        return false;
    }
    const bool had_payload = outcome.payload != nullptr;
    value = PyRef::steal(make_result(outcome, is_error));
    if (had_payload && !outcome.payload) {
        // No Python form: the call fails with that error, and the item counts as used.
        if (slot_) slot_->taken();
    }
    if (!value) {
        PyErr_Clear();
        drop();
        return false;
    }
    return true;
}

void schedule_deliveries(PyRef loop, std::vector<Delivery> deliveries) {
    if (deliveries.empty()) return;
    auto* batch = new Batch{std::move(deliveries)};
    PyRef capsule = PyRef::steal(PyCapsule_New(batch, kBatchCapsuleName, &release_batch));
    if (!capsule) {
        PyErr_Clear();
        for (auto& delivery : batch->deliveries) delivery.job->delivery_dropped();
        delete batch;
        return;
    }
    // From here on, releasing the callable (or the capsule) without running it drops what it has not delivered.
    PyRef callable = PyRef::steal(PyCFunction_New(&deliver_batch_def, capsule.get()));
    capsule = PyRef();
    if (!callable) {
        PyErr_Clear();
        return;
    }
    PyRef handle = PyRef::steal(PyObject_CallMethod(loop.get(), "call_soon_threadsafe", "(O)", callable.get()));
    if (!handle) {
        // The loop closed in between: releasing the callable (below) drops the values.
        PyErr_Clear();
        return;
    }
    // The loop's own thread may have closed it after the checks and before the handle was queued: a closed loop
    // never runs the handle, which would keep the values and hold the loop, the futures and the jobs in a cycle.
    // Cancelling the handle lets the callable go, and with it the values go back.
    if (ask(loop.get(), "is_closed")) {
        PyRef cancelled = PyRef::steal(PyObject_CallMethod(handle.get(), "cancel", nullptr));
        if (!cancelled) PyErr_Clear();
    }
}

void Job::deliver(PyObject* value, bool is_error) {
    PyRef future;
    {
        std::lock_guard lock(mutex_);
        if (phase_ != Phase::Scheduled) return;
        future = PyRef::borrow(future_);
    }
    // Cancelled meanwhile (the future, or the slot by the awaitable): the value goes back.
    if (ask(future.get(), method_names().done) || (slot_ && !is_error && !slot_->deliverable())) {
        drop();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        phase_ = Phase::Closed;
    }
    // The done-callback only watches for a cancellation, which cannot come once the value is set: removed, so
    // that setting it schedules nothing but the awaiting task.
    PyObject* callback = nullptr;
    {
        std::lock_guard lock(mutex_);
        callback = std::exchange(done_callback_, nullptr);
    }
    if (callback != nullptr) {
        PyRef removed =
            PyRef::steal(PyObject_CallMethodOneArg(future.get(), method_names().remove_done_callback, callback));
        if (!removed) PyErr_Clear();
        Py_DECREF(callback);
    }
    PyRef done = PyRef::steal(PyObject_CallMethodOneArg(
        future.get(), is_error ? method_names().set_exception : method_names().set_result, value));
    if (!done) {
        // The future refused the value: it gets the refusal instead, so that its caller does not wait forever.
        PyObject *type, *error, *tb;
        PyErr_Fetch(&type, &error, &tb);
        PyErr_NormalizeException(&type, &error, &tb);
        if (error != nullptr) {
            PyRef failed = PyRef::steal(PyObject_CallMethod(future.get(), "set_exception", "(O)", error));
            if (!failed) PyErr_Clear();
        }
        Py_XDECREF(type);
        Py_XDECREF(error);
        Py_XDECREF(tb);
        if (slot_) slot_->cancel();
    } else if (slot_) {
        slot_->delivered();  // held until the awaiting code takes the value
    }
    release_python();
}

void Job::deliver_on_loop() {
    Outcome outcome;
    {
        std::lock_guard lock(mutex_);
        if (phase_ != Phase::Finished) return;
        phase_ = Phase::Scheduled;
        outcome.kind = outcome_.kind;
        outcome.payload = outcome_.payload;
        outcome.message = outcome_.message;
    }
    if (slot_ && outcome.kind == Outcome::Kind::Value && !outcome.payload) {
        outcome.payload = slot_->peek();
        if (!outcome.payload) {  // cancelled meanwhile
            drop();
            return;
        }
    }
    bool is_error = false;
    const bool had_payload = outcome.payload != nullptr;
    PyRef value = PyRef::steal(make_result(outcome, is_error));
    if (had_payload && !outcome.payload && slot_) slot_->taken();  // no Python form: used up by the error
    if (!value) {
        PyErr_Clear();
        drop();
        return;
    }
    deliver(value.get(), is_error);
}

void Job::not_delivered() {
    {
        std::lock_guard lock(mutex_);
        if (phase_ == Phase::Closed) return;
    }
    drop();
}

void Job::delivery_dropped() {
    {
        std::lock_guard lock(mutex_);
        if (phase_ != Phase::Scheduled) return;
    }
    drop();
}

void Job::drop() {
    {
        std::lock_guard lock(mutex_);
        phase_ = Phase::Closed;
    }
    if (slot_) slot_->cancel();
    release_python();
}

void Job::abandon() {
    {
        std::lock_guard lock(mutex_);
        if (phase_ == Phase::Closed) return;
        phase_ = Phase::Closed;
        // The interpreter is going: its objects are neither touched nor released.
        loop_ = future_ = done_callback_ = nullptr;
    }
    if (slot_) slot_->cancel();
}

void Job::release_python() {
    PyObject *loop, *future, *callback;
    std::function<void()> stop;        // released outside the mutex
    std::shared_ptr<LoopWaker> waker;  // the last reference closes its descriptor
    {
        std::lock_guard lock(mutex_);
        stop = std::move(stop_);
        waker = std::move(waker_);
        loop = std::exchange(loop_, nullptr);
        future = std::exchange(future_, nullptr);
        callback = std::exchange(done_callback_, nullptr);
    }
    // Released outside the job's mutex: a release may run code that comes back to this job.
    Py_XDECREF(loop);
    Py_XDECREF(future);
    Py_XDECREF(callback);
}

}  // namespace kavo_voice::bridge
