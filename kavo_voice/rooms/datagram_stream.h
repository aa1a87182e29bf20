// KavoDatagramStream: asynchronous iterator over a room's incoming voice datagrams.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "kavo_voice/routing/datagram_record.h"

namespace kavo_voice {

PyTypeObject* datagram_stream_type();

// A new stream over the room's datagram queue (new reference).
PyObject* make_datagram_stream(std::shared_ptr<routing::DatagramInbox> inbox);

}  // namespace kavo_voice
