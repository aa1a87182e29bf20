// The awaitable bridge: how an awaitable method of the module turns work on the bridge runtime into an asyncio
// future of the caller's running loop.
//
//   PyObject* joined(...) {
//       return bridge::run([state]() -> asio::awaitable<bridge::Outcome> { ... co_return Outcome::...; }());
//   }
//
// The future is made on the running loop; cancelling it stops the work at its next wait, and a value the work had
// already taken is handed back (Payload::give_back). A finished call, whether its value came from the runtime's
// work or from outside (`pending`), is completed on its loop's own thread, by the loop's waker (loop_waker.h),
// with every other call of that loop that finished meanwhile. The results of a loop that takes no readers or has
// closed are built on the completion thread under the interpreter lock; the results it makes together reach each
// loop in one callback scheduled with call_soon_threadsafe, which sets them on their futures. Nothing is
// delivered to a future that is done, a loop that has closed or an interpreter that is finalizing. The work must
// not touch Python objects.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <asio.hpp>

#include <memory>

#include "kavo_voice/bridge/item_slot.h"
#include "kavo_voice/bridge/outcome.h"

namespace kavo_voice::bridge {

// Starts the work at once and returns the future (new reference); null with the loop lookup's error when no
// loop runs in this thread (nothing is started then). A stream's call passes the slot its work puts the taken
// item in (a Value outcome without payload then means: the item is in the slot).
PyObject* run(asio::awaitable<Outcome> work, std::shared_ptr<ItemSlot> slot = nullptr);

class Job;

// A future of the running loop for a call whose value comes from outside the bridge runtime (new reference), and
// its job in `job`: the thread that has the value (or the end) passes it to Job::finished, which hands it to
// the loop's waker, and Job::set_stop tells what stops the wait when the future is cancelled first. Null with
// the loop lookup's error when no loop runs.
PyObject* pending(std::shared_ptr<ItemSlot> slot, std::shared_ptr<Job>& job);

// A future of the running loop that already holds the outcome (new reference); null with the loop lookup's
// error when no loop runs (the slot is then cancelled, which hands its item back). For results known at the
// call; a stream's item is in the slot.
PyObject* ready(Outcome outcome, std::shared_ptr<ItemSlot> slot = nullptr);

}  // namespace kavo_voice::bridge
