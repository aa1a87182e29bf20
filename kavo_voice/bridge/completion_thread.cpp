// The completion thread: finished jobs in, results delivered to their loops under the interpreter lock.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "kavo_voice/bridge/completion_thread.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "kavo_voice/binding/interpreter.h"
#include "kavo_voice/binding/py_ref.h"
#include "kavo_voice/bridge/job.h"

namespace kavo_voice::bridge {

using binding::interpreter_finalizing;
using binding::PyRef;

namespace {

struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Job>> jobs;
};

// The thread's body. Deliberately without `noexcept` and without a catch-all: when the interpreter ends this
// thread while it waits for the interpreter lock (in PyGILState_Ensure, or inside any Python call that lets
// the lock go, such as `call_soon_threadsafe`), the unwind must pass through to the thread's start. References
// held in the frames it passes are left behind, not dropped (PyRef).
void serve(Queue* queue) {
    std::vector<std::shared_ptr<Job>> batch;
    for (;;) {
        auto take_all = [&] {
            std::lock_guard lock(queue->mutex);
            batch.assign(queue->jobs.begin(), queue->jobs.end());
            queue->jobs.clear();
        };
        {
            std::unique_lock lock(queue->mutex);
            queue->wake.wait(lock, [&] { return !queue->jobs.empty(); });
        }
        if (interpreter_finalizing()) {
            take_all();
            for (auto& job : batch) job->abandon();
            batch.clear();
            continue;
        }
        PyGILState_STATE state = PyGILState_Ensure();
        take_all();  // with the jobs that finished while this thread waited for the lock
        {
            // The results of the batch, grouped by loop: one scheduled callback per loop delivers them all.
            std::vector<std::pair<PyRef, std::vector<Delivery>>> by_loop;
            for (auto& job : batch) {
                try {
                    PyRef loop, value;
                    bool is_error = false;
                    if (!job->prepare(loop, value, is_error)) continue;
                    auto group = std::find_if(by_loop.begin(), by_loop.end(),
                                              [&](const auto& entry) { return entry.first.get() == loop.get(); });
                    if (group == by_loop.end()) group = by_loop.insert(by_loop.end(), {std::move(loop), {}});
                    group->second.push_back(Delivery{job, std::move(value), is_error});
                } catch (const std::exception&) {
                    // Memory ran out while building a result: that job is lost, the others go on.
                    PyErr_Clear();
                }
            }
            for (auto& [loop, deliveries] : by_loop) {
                try {
                    schedule_deliveries(std::move(loop), std::move(deliveries));
                } catch (const std::exception&) {
                    PyErr_Clear();
                }
            }
        }  // released under the lock, as the jobs below: their last reference may be a Python object's
        batch.clear();
        PyGILState_Release(state);
    }
}

Queue* start() {
    auto* queue = new Queue();  // never deleted, like the thread that serves it
    std::thread thread(serve, queue);
    pthread_setname_np(thread.native_handle(), "kavo completion");
    thread.detach();
    return queue;
}

}  // namespace

void completion_thread_enqueue(std::shared_ptr<Job> job) {
    static Queue* queue = start();
    {
        std::lock_guard lock(queue->mutex);
        queue->jobs.push_back(std::move(job));
    }
    queue->wake.notify_one();
}

}  // namespace kavo_voice::bridge
