// The completion thread: finished jobs in, results delivered to their loops under the interpreter lock.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "kavo_voice/bridge/completion_thread.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "kavo_voice/bridge/job.h"

namespace kavo_voice::bridge {

namespace {

struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Job>> jobs;
};

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// The thread's body. Deliberately without `noexcept` and without a catch-all: when the interpreter ends this
// thread while it waits for the interpreter lock (in PyGILState_Ensure, or inside any Python call that lets
// the lock go, such as `call_soon_threadsafe`), the unwind must pass through to the thread's start. References
// held in the frames it passes are left behind, not dropped (PyRef).
void serve(Queue* queue) {
    std::vector<std::shared_ptr<Job>> batch;
    for (;;) {
        {
            std::unique_lock lock(queue->mutex);
            queue->wake.wait(lock, [&] { return !queue->jobs.empty(); });
            batch.assign(queue->jobs.begin(), queue->jobs.end());
            queue->jobs.clear();
        }
        if (interpreter_finalizing()) {
            for (auto& job : batch) job->abandon();
            batch.clear();
            continue;
        }
        PyGILState_STATE state = PyGILState_Ensure();
        for (auto& job : batch) {
            try {
                job->complete();
            } catch (const std::exception&) {
                // Memory ran out while building a result: that job is lost, the others go on.
                PyErr_Clear();
            }
        }
        batch.clear();  // jobs are released under the lock: their last reference may be a Python object's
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
