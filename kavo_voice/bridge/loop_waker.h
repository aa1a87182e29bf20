// LoopWaker: how finished calls reach their loop without a thread in between. Each loop that has awaited a call
// of the module gets one, registered once with `loop.add_reader` on an eventfd. The thread that finishes a call
// (the pool thread for a stream's item, the bridge runtime for other work; neither takes the interpreter lock)
// queues the call's job on its loop's waker and rings
// the eventfd only when the waker's list goes from empty to non-empty; the loop's own thread then drains the
// list in one callback, building every result and setting it on its future.
//
// A loop that closes drops its reader: the waker stops listening, and the jobs still queued on it are dropped
// there (their items go back to their queues; while the interpreter finalizes they are abandoned, their Python
// objects left alone). The calls of the loop that are still waiting (the waker watches every job given to it)
// are withdrawn there too: a call parked on a queue leaves it, so the next item goes to the next reader in
// order, and each releases its loop, future and waker at once, so nothing of a closed loop (nor the eventfd)
// is kept until an item comes. A job finished after that goes through the completion thread, which finds the
// loop closed and hands its value back the same way. A loop that has not run since its waker was rung keeps the
// jobs until it runs or closes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace kavo_voice::bridge {

class Job;

class LoopWaker {
public:
    explicit LoopWaker(int fd) : fd_(fd) {}
    ~LoopWaker();
    LoopWaker(const LoopWaker&) = delete;
    LoopWaker& operator=(const LoopWaker&) = delete;

    // Interpreter lock held, on the loop's thread: a job of this loop, withdrawn if the loop closes before it
    // finishes.
    void watch(std::weak_ptr<Job> job);

    // Any thread, without the interpreter lock: queues the finished job for the loop's thread; false (nothing
    // queued) once the loop no longer listens.
    bool post(std::shared_ptr<Job> job);

    // Interpreter lock held, on the loop's thread: the reader's callback.
    void drain();
    // Interpreter lock held: the loop dropped the reader (it closed).
    void stop_listening();

private:
    const int fd_;
    std::mutex mutex_;
    bool listening_ = true;
    std::vector<std::shared_ptr<Job>> pending_;
    std::vector<std::shared_ptr<Job>> spare_;  // the loop thread's: keeps the list's storage between drains
    // The jobs given to this waker, oldest first; those gone are pruned when the list has doubled.
    std::vector<std::weak_ptr<Job>> watched_;
    std::size_t prune_at_ = kFirstPrune;
    static constexpr std::size_t kFirstPrune = 64;
};

// Interpreter lock held, on the thread running `loop`: the loop's waker, registered on first use; null when the
// loop takes no readers (its calls then complete through the completion thread).
std::shared_ptr<LoopWaker> loop_waker(PyObject* loop);

}  // namespace kavo_voice::bridge
