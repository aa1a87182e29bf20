// KavoConnectionStats: a read-only snapshot of the statistics of a room's current connection.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "vask/common/net/quic/stats.h"

namespace kavo_voice {

PyTypeObject* connection_stats_type();

// A new KavoConnectionStats of the connection's statistics (new reference).
PyObject* make_connection_stats(const vask::common::quic::ConnectionStats& stats);

}  // namespace kavo_voice
