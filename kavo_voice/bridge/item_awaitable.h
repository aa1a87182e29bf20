// The awaitable that a stream's `__anext__` returns: it awaits the future the bridge completes, and knows
// whether the awaiting code has taken the value. Awaiting it (directly, in a task, under wait_for or gather)
// behaves as awaiting the future; when the awaiting is cancelled before the value was taken (also just after it
// was set), or the awaitable is dropped untaken, the item goes back to the front of its queue.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "kavo_voice/bridge/item_slot.h"

namespace kavo_voice::bridge {

// Wraps the future (a new reference, stolen; null passes through) with the call's item slot.
PyObject* item_awaitable(PyObject* future, std::shared_ptr<ItemSlot> slot);

}  // namespace kavo_voice::bridge
