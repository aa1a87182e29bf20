// LoopWaker: finished stream calls handed to their loop's thread through an eventfd the loop reads.
#include "kavo_voice/bridge/loop_waker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "kavo_voice/binding/interpreter.h"
#include "kavo_voice/binding/py_ref.h"
#include "kavo_voice/bridge/job.h"

namespace kavo_voice::bridge {

using binding::interpreter_finalizing;
using binding::PyRef;

namespace {

const char* const kCapsuleName = "kavo_voice.bridge.loop_waker";

// The waker of each loop that listens, by loop; touched under the interpreter lock only. An entry leaves when
// its loop drops the reader, which holds the loop: a loop's address is not reused while its entry stands.
std::unordered_map<PyObject*, std::shared_ptr<LoopWaker>>& wakers() {
    static auto* map = new std::unordered_map<PyObject*, std::shared_ptr<LoopWaker>>();  // kept for the process
    return *map;
}

struct Registration {
    std::shared_ptr<LoopWaker> waker;
    PyObject* loop;  // the key in wakers(), never dereferenced
};

Registration* registration_of(PyObject* capsule) {
    return static_cast<Registration*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

// The reader's callable went (the loop closed, or the reader was removed): the waker stops listening.
void release_registration(PyObject* capsule) {
    Registration* registration = registration_of(capsule);
    if (registration == nullptr) {
        PyErr_Clear();
        return;
    }
    auto& map = wakers();
    auto entry = map.find(registration->loop);
    if (entry != map.end() && entry->second == registration->waker) map.erase(entry);
    registration->waker->stop_listening();
    delete registration;
}

PyObject* on_readable(PyObject* capsule, PyObject*) {
    Registration* registration = registration_of(capsule);
    if (registration == nullptr) return nullptr;
    std::shared_ptr<LoopWaker> waker = registration->waker;  // the drain may run code that removes the reader
    waker->drain();
    Py_RETURN_NONE;
}

PyMethodDef on_readable_def = {"kavo_wake", reinterpret_cast<PyCFunction>(on_readable), METH_NOARGS, nullptr};

}  // namespace

LoopWaker::~LoopWaker() { ::close(fd_); }

void LoopWaker::watch(std::weak_ptr<Job> job) {
    std::lock_guard lock(mutex_);
    if (watched_.size() >= prune_at_) {
        std::erase_if(watched_, [](const std::weak_ptr<Job>& watched) { return watched.expired(); });
        prune_at_ = std::max(kFirstPrune, 2 * watched_.size());
    }
    watched_.push_back(std::move(job));
}

bool LoopWaker::post(std::shared_ptr<Job> job) {
    bool ring = false;
    {
        std::lock_guard lock(mutex_);
        if (!listening_) return false;
        ring = pending_.empty();
        pending_.push_back(std::move(job));
    }
    if (ring) {
        // The fd lives as long as this waker. A failed write leaves the counter non-zero already (it only
        // fails when full), so the loop is woken either way.
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(fd_, &one, sizeof one);
    }
    return true;
}

void LoopWaker::drain() {
    // The counter is reset before the list is taken: a job posted after the reset rings again.
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t got = ::read(fd_, &count, sizeof count);
    std::vector<std::shared_ptr<Job>> batch;
    batch.swap(spare_);
    {
        std::lock_guard lock(mutex_);
        batch.swap(pending_);
    }
    for (auto& job : batch) job->deliver_on_loop();
    batch.clear();
    if (spare_.capacity() < batch.capacity()) spare_.swap(batch);
}

void LoopWaker::stop_listening() {
    std::vector<std::shared_ptr<Job>> left;
    std::vector<std::weak_ptr<Job>> watched;
    {
        std::lock_guard lock(mutex_);
        listening_ = false;
        left.swap(pending_);
        watched.swap(watched_);
    }
    // Newest first: each item goes back to the front of its queue, so its queue ends up in the order it had.
    const bool finalizing = interpreter_finalizing();
    for (auto job = left.rbegin(); job != left.rend(); ++job) {
        if (finalizing) {
            (*job)->abandon();
        } else {
            (*job)->not_delivered();
        }
    }
    if (finalizing) return;  // no Python code now; the completion thread abandons what finishes later
    // The calls still waiting (and any on its way here with an item, newest first as above).
    for (auto entry = watched.rbegin(); entry != watched.rend(); ++entry) {
        if (auto job = entry->lock()) job->loop_closed();
    }
}

std::shared_ptr<LoopWaker> loop_waker(PyObject* loop) {
    auto& map = wakers();
    if (auto entry = map.find(loop); entry != map.end()) return entry->second;
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return nullptr;
    auto waker = std::make_shared<LoopWaker>(fd);
    auto* registration = new Registration{waker, loop};
    PyRef capsule = PyRef::steal(PyCapsule_New(registration, kCapsuleName, &release_registration));
    if (!capsule) {
        delete registration;
        PyErr_Clear();
        return nullptr;
    }
    // From here on the capsule owns the registration: when it goes, the waker stops listening.
    PyRef callable = PyRef::steal(PyCFunction_New(&on_readable_def, capsule.get()));
    capsule = PyRef();
    if (!callable) {
        PyErr_Clear();
        return nullptr;
    }
    PyRef added = PyRef::steal(PyObject_CallMethod(loop, "add_reader", "(iO)", fd, callable.get()));
    if (!added) {
        PyErr_Clear();  // a loop without readers: its calls complete through the completion thread
        return nullptr;
    }
    map.emplace(loop, waker);
    return waker;
}

}  // namespace kavo_voice::bridge
