// Job: the hand-over of one awaitable call between the bridge runtime, the completion thread and the loop.
#include "kavo_voice/bridge/job.h"

#include <string>
#include <system_error>
#include <utility>

#include "kavo_voice/binding/py_ref.h"
#include "kavo_voice/bridge/completion_thread.h"
#include "kavo_voice/bridge/runtime.h"
#include "kavo_voice/error.h"

namespace kavo_voice::bridge {

using binding::PyRef;

namespace {

const char* const kCapsuleName = "kavo_voice.bridge.job";

struct Holder {
    std::shared_ptr<Job> job;
    bool delivery;  // the delivery callable (its release without running drops the value)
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
    if (holder->delivery) holder->job->delivery_dropped();
    delete holder;
}

PyObject* future_done(PyObject* self, PyObject* future) {
    Holder* holder = holder_of(self);
    if (holder == nullptr) return nullptr;
    holder->job->on_future_done(future);
    Py_RETURN_NONE;
}

PyObject* deliver(PyObject* self, PyObject* args) {
    Holder* holder = holder_of(self);
    if (holder == nullptr) return nullptr;
    PyObject* value = nullptr;
    int is_error = 0;
    if (!PyArg_ParseTuple(args, "Op", &value, &is_error)) return nullptr;
    holder->job->deliver(value, is_error != 0);
    Py_RETURN_NONE;
}

PyMethodDef future_done_def = {"kavo_future_done", reinterpret_cast<PyCFunction>(future_done), METH_O, nullptr};
PyMethodDef deliver_def = {"kavo_deliver", reinterpret_cast<PyCFunction>(deliver), METH_VARARGS, nullptr};

// A callable that keeps the job alive (new reference, or null with an error set).
PyObject* job_callable(std::shared_ptr<Job> job, PyMethodDef* def, bool delivery) {
    auto* holder = new Holder{std::move(job), delivery};
    PyObject* capsule = PyCapsule_New(holder, kCapsuleName, &release_holder);
    if (capsule == nullptr) {
        holder->delivery = false;
        delete holder;
        return nullptr;
    }
    PyObject* callable = PyCFunction_New(def, capsule);
    Py_DECREF(capsule);
    return callable;
}

// A method call that answers a truth value; an error counts as true (the safe answer: do not deliver).
bool ask(PyObject* object, const char* method) {
    PyRef answer = PyRef::steal(PyObject_CallMethod(object, method, nullptr));
    int truth = answer ? PyObject_IsTrue(answer.get()) : -1;
    if (truth < 0) {
        PyErr_Clear();
        return true;
    }
    return truth != 0;
}

}  // namespace

Job::Job(PyObject* loop, PyObject* future, PyObject* context, std::shared_ptr<ItemSlot> slot)
    : slot_(std::move(slot)), loop_(Py_NewRef(loop)), future_(Py_NewRef(future)), context_(Py_NewRef(context)) {}

bool Job::watch_future() {
    PyRef callback = PyRef::steal(job_callable(shared_from_this(), &future_done_def, false));
    if (!callback) return false;
    PyRef added = PyRef::steal(PyObject_CallMethod(future_, "add_done_callback", "(O)", callback.get()));
    return static_cast<bool>(added);
}

void Job::finished(std::exception_ptr error, Outcome outcome) {
    bool enqueue = false;
    {
        std::lock_guard lock(mutex_);
        if (phase_ != Phase::Running) return;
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
    if (enqueue) completion_thread_enqueue(shared_from_this());
}

void Job::on_future_done(PyObject* future) {
    if (!ask(future, "cancelled")) return;
    bool stop_work = false;
    {
        std::lock_guard lock(mutex_);
        if (phase_ == Phase::Closed || cancel_requested_) return;
        cancel_requested_ = true;
        if (phase_ == Phase::Running) {
            stop_work = true;  // finished() then closes the job
        } else {
            phase_ = Phase::Closed;
        }
    }
    // An item the work took goes back now, before the cancelled caller can ask for the next one.
    if (slot_) slot_->cancel();
    release_python();
    if (stop_work) {
        asio::post(runtime(), [self = shared_from_this()] { self->signal_.emit(asio::cancellation_type::terminal); });
    }
}

void Job::complete() {
    // Local copies: Python code run below may let the loop's thread in, whose cancellation releases the job's
    // references and hands its item back (the payload object stays alive in the local copy).
    Outcome outcome;
    PyRef loop, future, context;
    {
        std::lock_guard lock(mutex_);
        if (phase_ != Phase::Finished) return;
        phase_ = Phase::Scheduled;
        outcome.kind = outcome_.kind;
        outcome.payload = outcome_.payload;
        outcome.message = outcome_.message;
        loop = PyRef::borrow(loop_);
        future = PyRef::borrow(future_);
        context = PyRef::borrow(context_);
    }
    if (slot_ && outcome.kind == Outcome::Kind::Value && !outcome.payload) {
        outcome.payload = slot_->peek();
        if (!outcome.payload) {  // cancelled meanwhile
            drop();
            return;
        }
    }
    // A future whose cancellation has not reached its done-callback yet, or a loop that has closed, takes
    // nothing: the value goes back.
    if (ask(future.get(), "cancelled") || ask(loop.get(), "is_closed")) {
        drop();
        return;
    }
    const bool had_payload = outcome.payload != nullptr;
    bool is_error = false;
    PyRef value = PyRef::steal(make_result(outcome, is_error));
    if (had_payload && !outcome.payload) {
        // No Python form: the call fails with that error, and the item counts as used.
        if (slot_) slot_->taken();
    }
    if (!value) {
        PyErr_Clear();
        drop();
        return;
    }
    PyRef callable = PyRef::steal(job_callable(shared_from_this(), &deliver_def, true));
    if (!callable) {
        PyErr_Clear();
        drop();
        return;
    }
    PyRef method = PyRef::steal(PyObject_GetAttrString(loop.get(), "call_soon_threadsafe"));
    PyRef args = PyRef::steal(method ? Py_BuildValue("(OOO)", callable.get(), value.get(), is_error ? Py_True : Py_False)
                                     : nullptr);
    PyRef kwargs = PyRef::steal(args ? Py_BuildValue("{s:O}", "context", context.get()) : nullptr);
    PyRef handle = PyRef::steal(kwargs ? PyObject_Call(method.get(), args.get(), kwargs.get()) : nullptr);
    if (!handle) {
        // The loop closed in between: releasing the callable (below) drops the value.
        PyErr_Clear();
        return;
    }
    // The loop's own thread may have closed it after the check above and before the handle was queued: a closed
    // loop never runs the handle, which would keep the value and hold the loop, its future and this job in a
    // cycle. Cancelling the handle lets the callable go, and with it the value goes back.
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
    if (ask(future.get(), "done") || (slot_ && !is_error && !slot_->deliverable())) {
        drop();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        phase_ = Phase::Closed;
    }
    PyRef done = PyRef::steal(PyObject_CallMethod(future.get(), is_error ? "set_exception" : "set_result", "(O)", value));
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
        loop_ = future_ = context_ = nullptr;
    }
    if (slot_) slot_->cancel();
}

void Job::release_python() {
    PyObject *loop, *future, *context;
    {
        std::lock_guard lock(mutex_);
        loop = std::exchange(loop_, nullptr);
        future = std::exchange(future_, nullptr);
        context = std::exchange(context_, nullptr);
    }
    // Released outside the job's mutex: a release may run code that comes back to this job.
    Py_XDECREF(loop);
    Py_XDECREF(future);
    Py_XDECREF(context);
}

}  // namespace kavo_voice::bridge
