// The awaitable bridge: futures of the caller's running loop completed by work on the bridge runtime.
#include "kavo_voice/bridge/awaitable.h"

#include <exception>
#include <memory>
#include <string>

#include "kavo_voice/binding/internal_failure.h"
#include "kavo_voice/binding/py_ref.h"
#include "kavo_voice/bridge/job.h"
#include "kavo_voice/bridge/loop_waker.h"
#include "kavo_voice/bridge/method_names.h"
#include "kavo_voice/bridge/runtime.h"

namespace kavo_voice::bridge {

using binding::PyRef;

namespace {

// asyncio.get_running_loop(): the loop running in this thread (new reference), or null with its RuntimeError.
PyObject* running_loop() {
    static PyObject* get_running_loop = nullptr;
    if (get_running_loop == nullptr) {
        PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
        if (!asyncio) return nullptr;
        get_running_loop = PyObject_GetAttrString(asyncio.get(), "get_running_loop");  // kept for the process
        if (get_running_loop == nullptr) return nullptr;
    }
    return PyObject_CallNoArgs(get_running_loop);
}

}  // namespace

PyObject* run(asio::awaitable<Outcome> work, std::shared_ptr<ItemSlot> slot) {
    PyRef loop = PyRef::steal(running_loop());
    if (!loop) return nullptr;
    PyRef future = PyRef::steal(PyObject_CallMethodNoArgs(loop.get(), method_names().create_future));
    if (!future) return nullptr;
    auto job = std::make_shared<Job>(loop.get(), future.get(), std::move(slot));
    if (!job->watch_future()) return nullptr;
    // The result goes from the runtime's thread straight to the loop's, as a stream's item does.
    job->set_waker(loop_waker(loop.get()));
    try {
        asio::io_context& context_of_runtime = runtime();
        asio::post(context_of_runtime, [job, &context_of_runtime, work = std::move(work)]() mutable {
            asio::co_spawn(context_of_runtime, std::move(work),
                           asio::bind_cancellation_slot(job->signal().slot(),
                                                        [job](std::exception_ptr error, Outcome outcome) {
                                                            job->finished(error, std::move(outcome));
                                                        }));
        });
    } catch (const std::exception& e) {
        return binding::raise_internal_failure(std::string("the bridge runtime cannot start: ") + e.what());
    }
    return future.release();
}

PyObject* pending(std::shared_ptr<ItemSlot> slot, std::shared_ptr<Job>& job) {
    PyRef loop = PyRef::steal(running_loop());
    if (!loop) return nullptr;
    PyRef future = PyRef::steal(PyObject_CallMethodNoArgs(loop.get(), method_names().create_future));
    if (!future) return nullptr;
    auto made = std::make_shared<Job>(loop.get(), future.get(), std::move(slot));
    if (!made->watch_future()) return nullptr;
    made->set_waker(loop_waker(loop.get()));
    job = std::move(made);
    return future.release();
}

PyObject* ready(Outcome outcome, std::shared_ptr<ItemSlot> slot) {
    // Without a future to take it, an item goes back where it came from.
    auto give_back = [&]() -> PyObject* {
        if (slot) slot->cancel();
        return nullptr;
    };
    PyRef loop = PyRef::steal(running_loop());
    if (!loop) return give_back();
    PyRef future = PyRef::steal(PyObject_CallMethodNoArgs(loop.get(), method_names().create_future));
    if (!future) return give_back();
    if (slot && outcome.kind == Outcome::Kind::Value && !outcome.payload) outcome.payload = slot->peek();
    const bool had_payload = outcome.payload != nullptr;
    bool is_error = false;
    PyRef value = PyRef::steal(make_result(outcome, is_error));
    if (had_payload && !outcome.payload && slot) slot->taken();  // no Python form: used up by the error
    if (!value) return give_back();
    PyObject* set = is_error ? method_names().set_exception : method_names().set_result;
    PyRef done = PyRef::steal(PyObject_CallMethodOneArg(future.get(), set, value.get()));
    if (!done) return give_back();
    if (slot) slot->delivered();
    return future.release();
}

}  // namespace kavo_voice::bridge
