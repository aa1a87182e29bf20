// The completion thread: the one thread of the bridge that takes the interpreter lock, for the jobs that have no loop
// waker (loop_waker.h) to go to: the calls of a loop that takes no readers or has closed. It takes finished jobs in
// batches, one lock acquisition per batch (the jobs that finish while it waits for the lock join the batch), and hands
// the results of a batch to each loop in one scheduled callback. It is a plain thread of our own with nothing between
// its entry and the lock that would stop the unwind by which the interpreter ends a thread that takes the lock while it
// finalizes; and it does not try while the interpreter finalizes (the jobs are then abandoned: their values handed
// back, their Python objects left alone).
#pragma once

#include <memory>

namespace kavo_voice::bridge {

class Job;

// Queues a finished job, starting the thread on first use. Any thread; never blocks.
void completion_thread_enqueue(std::shared_ptr<Job> job);

}  // namespace kavo_voice::bridge
