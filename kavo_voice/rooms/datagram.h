// KavoDatagram: one received voice datagram (room reference, sender peer id, media id, data).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "kavo_voice/routing/datagram_record.h"

namespace kavo_voice {

PyTypeObject* datagram_type();

// A new KavoDatagram sharing the record's bytes (new reference).
PyObject* make_datagram(const routing::DatagramRecord& record);

}  // namespace kavo_voice
