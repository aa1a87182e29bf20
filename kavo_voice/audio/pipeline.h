// KavoPipeline: the view of an encoder's or decoder's effect pipeline.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "uxo/audio/pipeline.h"

namespace kavo_voice {

PyTypeObject* pipeline_type();

// A new KavoPipeline sharing the given effect list (new reference).
PyObject* make_pipeline(const uxo::audio::Pipeline& pipeline);

}  // namespace kavo_voice
