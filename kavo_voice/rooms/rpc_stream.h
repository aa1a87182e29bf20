// KavoRpcStream: asynchronous iterator over a room's incoming RPC frames, as Python values.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "kavo_voice/routing/datagram_record.h"

namespace kavo_voice {

PyTypeObject* rpc_stream_type();

// A new stream over the room's RPC queue (new reference).
PyObject* make_rpc_stream(std::shared_ptr<routing::RpcInbox> inbox);

}  // namespace kavo_voice
