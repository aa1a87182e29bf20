// KavoPipeline and the effect configuration classes: KavoVadSensitivity, KavoVadConfig, KavoApmConfig,
// KavoNoiseSuppressionLevel and KavoGainControllerVersion.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "uxo/audio/pipeline.h"

namespace kavo_voice {

PyTypeObject* pipeline_type();
PyTypeObject* vad_config_type();
PyTypeObject* vad_sensitivity_type();
PyTypeObject* apm_config_type();
PyTypeObject* noise_suppression_level_type();
PyTypeObject* gain_controller_version_type();

// A new KavoPipeline sharing the given effect list (new reference).
PyObject* make_pipeline(const uxo::audio::Pipeline& pipeline);

}  // namespace kavo_voice
