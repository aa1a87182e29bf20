// KavoJitterStats: the snapshot class of a decoder's jitter-buffer statistics.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "uxo/audio/jitter.h"

namespace kavo_voice {

struct PyJitterStats {
    uxo::audio::JitterStats stats;
};

PyTypeObject* jitter_stats_type();

// A new KavoJitterStats holding a copy of the statistics (new reference).
PyObject* make_jitter_stats(const uxo::audio::JitterStats& stats);

}  // namespace kavo_voice
