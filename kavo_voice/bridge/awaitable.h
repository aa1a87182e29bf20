// The awaitable bridge: how an awaitable method of the module turns work on the bridge runtime into an asyncio
// future of the caller's running loop.
//
//   PyObject* joined(...) {
//       return bridge::run([state]() -> asio::awaitable<bridge::Outcome> { ... co_return Outcome::...; }());
//   }
//
// The future is made on the running loop with the caller's context; cancelling it stops the work at its next
// wait, and a value the work had already taken is handed back (Payload::give_back). The result is built on the
// completion thread under the interpreter lock and set with the loop's call_soon_threadsafe, in the caller's
// context; nothing is delivered to a future that is done, a loop that has closed or an interpreter that is
// finalizing. The work must not touch Python objects.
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

// A future of the running loop that already holds the outcome (new reference); null with the loop lookup's
// error when no loop runs (the slot is then cancelled, which hands its item back). For results known at the
// call; a stream's item is in the slot.
PyObject* ready(Outcome outcome, std::shared_ptr<ItemSlot> slot = nullptr);

}  // namespace kavo_voice::bridge
