// KavoPipeline: a view of an encoder's or decoder's effect pipeline, sharing the engine's effect list.
#include "kavo_voice/audio/pipeline.h"

#include <stdexcept>

#include "kavo_voice/audio/apm_config.h"
#include "kavo_voice/audio/vad_config.h"
#include "kavo_voice/binding/convert.h"
#include "kavo_voice/binding/property.h"
#include "kavo_voice/binding/type_builder.h"
#include "kavo_voice/error.h"

namespace kavo_voice {

using namespace binding;
using uxo::audio::GainControllerVersion;
using uxo::audio::NoiseSuppressionLevel;

namespace {

// Instance state of KavoPipeline: a Pipeline object copied in by make_pipeline, which every method
// reaches through Use or read_with.
struct PyPipeline {
    uxo::audio::Pipeline pipeline;
};

// Converts a PipelineError into a Python error and sets it with restore, producing the failure
// value that callers return.
PyObject* raise_pipeline_error(const uxo::audio::PipelineError& error) {
    return pipeline_error_to_py_err(error).restore();
}

// Reports the pipeline's len() at the moment of reading.
PyObject* pipeline_effect_count(PyObject* self, void*) {
    return read_with<PyPipeline>(self, [](PyPipeline& p) { return to_py_u64(p.pipeline.len()); });
}

const Signature insert_vad_sig{"KavoPipeline", "insert_vad", CallKind::Method,
                               {{"index", "builtins.int"}, {"config", "KavoVadConfig"}}, "builtins.int"};

// Converts the index, then checks and copies the VAD config under a shared use that ends at its
// brace, and only then takes the pipeline and inserts. The value the engine returns becomes a
// Python int.
PyObject* pipeline_insert_vad(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!parse_fastcall(insert_vad_sig, args, nargs, kwnames, a)) return nullptr;
    std::uint64_t index = 0;
    // The index is read as 64 bits and narrowed to size_t at the engine call.
    if (!arg_unsigned(a[0], "index", index)) return nullptr;
    if (!arg_instance<PyVadConfig>(a[1], "config")) return nullptr;
    uxo::audio::VadProcessorConfig config;
    {
        Use<PyVadConfig> c(a[1], Access::Shared);
        if (!c) return nullptr;
        config.voice_activity = c->voice_activity;
        config.volume_gate = c->volume_gate;
    }
    // Only shared use is taken on the wrapper even though this call adds an effect; the same holds
    // for every mutating method below.
    Use<PyPipeline> use(self, Access::Shared);
    if (!use) return nullptr;
    auto result = use->pipeline.insert_vad(static_cast<std::size_t>(index), config);
    if (!result) return raise_pipeline_error(result.error());
    return to_py_u64(*result);
}

const Signature insert_apm_sig{"KavoPipeline", "insert_apm", CallKind::Method,
                               {{"index", "builtins.int"},
                                {"playback_sample_rate", "builtins.int"},
                                {"playback_stereo", "builtins.bool"},
                                {"config", "KavoApmConfig"}},
                               "builtins.int"};

// Converts the index, playback rate and stereo flag and copies the APM config before the pipeline
// is touched, so a failed conversion leaves the pipeline as it was.
PyObject* pipeline_insert_apm(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[4];
    if (!parse_fastcall(insert_apm_sig, args, nargs, kwnames, a)) return nullptr;
    std::uint64_t index = 0;
    std::uint32_t playback_rate = 0;
    bool playback_stereo = false;
    if (!arg_unsigned(a[0], "index", index)) return nullptr;
    if (!arg_unsigned(a[1], "playback_sample_rate", playback_rate)) return nullptr;
    if (!arg_bool(a[2], "playback_stereo", playback_stereo)) return nullptr;
    if (!arg_instance<PyApmConfig>(a[3], "config")) return nullptr;
    uxo::audio::WebrtcApmConfig config;
    {
        Use<PyApmConfig> c(a[3], Access::Shared);
        if (!c) return nullptr;
        config.echo_canceller = c->echo_canceller;
        config.high_pass_filter = c->high_pass_filter;
        // Pre-amplifier and capture level adjustment are set to false here and are not taken from
        // KavoApmConfig.
        config.pre_amplifier = false;
        config.capture_level_adjustment = false;
        // The stored numbers are cast as they are, so KavoNoiseSuppressionLevel.High reaches the
        // engine as 3 and KavoGainControllerVersion.V2 as 2.
        config.noise_suppression_level = static_cast<NoiseSuppressionLevel>(c->noise_suppression_level);
        config.transient_suppressor = c->transient_suppressor;
        config.gain_controller_version = static_cast<GainControllerVersion>(c->gain_controller_version);
    }
    Use<PyPipeline> use(self, Access::Shared);
    if (!use) return nullptr;
    auto result = use->pipeline.insert_apm(static_cast<std::size_t>(index), playback_rate, playback_stereo, config);
    if (!result) return raise_pipeline_error(result.error());
    return to_py_u64(*result);
}

const Signature remove_effect_sig{"KavoPipeline", "remove_effect", CallKind::Method,
                                  {{"effect_id", "builtins.int"}}, "None"};

// Removes by effect id, not by index; an id the engine rejects becomes a Python error through
// raise_pipeline_error.
PyObject* pipeline_remove_effect(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!parse_fastcall(remove_effect_sig, args, nargs, kwnames, a)) return nullptr;
    std::uint32_t id = 0;
    if (!arg_unsigned(a[0], "effect_id", id)) return nullptr;
    Use<PyPipeline> use(self, Access::Shared);
    if (!use) return nullptr;
    auto result = use->pipeline.remove_effect(id);
    if (!result) return raise_pipeline_error(result.error());
    Py_RETURN_NONE;
}

const Signature move_effect_sig{"KavoPipeline", "move_effect", CallKind::Method,
                                {{"effect_id", "builtins.int"}, {"new_index", "builtins.int"}}, "None"};

// Takes the effect id as 32 bits and the target index as 64 bits, narrowed to size_t for the
// engine.
PyObject* pipeline_move_effect(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!parse_fastcall(move_effect_sig, args, nargs, kwnames, a)) return nullptr;
    std::uint32_t id = 0;
    std::uint64_t new_index = 0;
    if (!arg_unsigned(a[0], "effect_id", id)) return nullptr;
    if (!arg_unsigned(a[1], "new_index", new_index)) return nullptr;
    Use<PyPipeline> use(self, Access::Shared);
    if (!use) return nullptr;
    auto result = use->pipeline.move_effect(id, static_cast<std::size_t>(new_index));
    if (!result) return raise_pipeline_error(result.error());
    Py_RETURN_NONE;
}

const Signature get_effect_id_sig{"KavoPipeline", "get_effect_id", CallKind::Method,
                                  {{"index", "builtins.int"}}, "builtins.int"};

// Maps a position to the effect id stored there; get_effect_index below maps an id back to its
// position.
PyObject* pipeline_get_effect_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!parse_fastcall(get_effect_id_sig, args, nargs, kwnames, a)) return nullptr;
    std::uint64_t index = 0;
    if (!arg_unsigned(a[0], "index", index)) return nullptr;
    Use<PyPipeline> use(self, Access::Shared);
    if (!use) return nullptr;
    auto result = use->pipeline.get_effect_id(static_cast<std::size_t>(index));
    if (!result) return raise_pipeline_error(result.error());
    return to_py_u64(*result);
}

const Signature get_effect_index_sig{"KavoPipeline", "get_effect_index", CallKind::Method,
                                     {{"effect_id", "builtins.int"}}, "builtins.int"};

PyObject* pipeline_get_effect_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!parse_fastcall(get_effect_index_sig, args, nargs, kwnames, a)) return nullptr;
    std::uint32_t id = 0;
    if (!arg_unsigned(a[0], "effect_id", id)) return nullptr;
    Use<PyPipeline> use(self, Access::Shared);
    if (!use) return nullptr;
    auto result = use->pipeline.get_effect_index(id);
    if (!result) return raise_pipeline_error(result.error());
    return to_py_u64(*result);
}

const Signature dump_sig{"KavoPipeline", "dump", CallKind::Method, {}, "builtins.str"};

PyObject* pipeline_dump(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The method takes no arguments, but the array has one slot because C++ has no zero-length
    // arrays.
    PyObject* a[1];
    if (!parse_fastcall(dump_sig, args, nargs, kwnames, a)) return nullptr;
    Use<PyPipeline> use(self, Access::Shared);
    if (!use) return nullptr;
    // The engine's dump result is serialized with its own dump(). Any std::exception is caught and
    // raised as an internal failure so that a C++ exception never unwinds through the Python call.
    try {
        return to_py_str(use->pipeline.dump().dump());
    } catch (const std::exception& e) {
        return raise_internal_failure(e.what());
    }
}

}  // namespace

// Builds the class first if needed, then copies the given Pipeline into a new wrapper; the
// encoder's pipeline getter calls this on every read.
PyObject* make_pipeline(const uxo::audio::Pipeline& pipeline) {
    if (pipeline_type() == nullptr) return nullptr;
    return wrap<PyPipeline>(PyPipeline{pipeline});
}

PyTypeObject* pipeline_type() {
    if (ClassSlot<PyPipeline>::type != nullptr) return ClassSlot<PyPipeline>::type;
    // No constructor is supplied, so instances come from make_pipeline.
    ClassSpec spec{"KavoPipeline",
                   "KAVO audio processing pipeline.\n\n"
                   "The pipeline manages a chain of audio effects that process audio samples.\n"
                   "Effects can include VAD (voice activity detection), APM (audio processing module),\n"
                   "and custom effects.\n\n"
                   "Example:\n"
                   "    pipeline = encoder.pipeline\n"
                   "    pipeline.insert_vad(0, KavoVadConfig())\n"
                   "    print(pipeline.effect_count)\n",
                   nullptr};
    spec.properties = {
        {"effect_count", &pipeline_effect_count, nullptr, "builtins.int", "Get the number of effects in the pipeline."},
    };
    spec.methods = {
        {&insert_vad_sig, &pipeline_insert_vad,
         "Insert a VAD effect at the specified index.\n\n"
         "Args:\n    index: Position to insert the effect\n    config: VAD configuration\n\n"
         "Returns:\n    The effect ID for the inserted effect"},
        {&insert_apm_sig, &pipeline_insert_apm,
         "Insert an APM effect at the specified index.\n\n"
         "Args:\n    index: Position to insert the effect\n"
         "    playback_sample_rate: Sample rate of playback audio for echo cancellation\n"
         "    playback_stereo: Whether playback audio is stereo\n    config: APM configuration\n\n"
         "Returns:\n    The effect ID for the inserted effect"},
        {&remove_effect_sig, &pipeline_remove_effect,
         "Remove an effect from the pipeline.\n\nArgs:\n    effect_id: The ID of the effect to remove"},
        {&move_effect_sig, &pipeline_move_effect,
         "Move an effect to a new position in the pipeline.\n\n"
         "Args:\n    effect_id: The ID of the effect to move\n    new_index: The new position for the effect"},
        {&get_effect_id_sig, &pipeline_get_effect_id,
         "Get the effect ID at a given index.\n\nArgs:\n    index: The index of the effect\n\n"
         "Returns:\n    The effect ID at the given index"},
        {&get_effect_index_sig, &pipeline_get_effect_index,
         "Get the index of an effect by its ID.\n\nArgs:\n    effect_id: The ID of the effect\n\n"
         "Returns:\n    The index of the effect in the pipeline"},
        {&dump_sig, &pipeline_dump,
         "Dump the pipeline configuration as a JSON string.\n\n"
         "Returns:\n    JSON string describing all effects in the pipeline"},
    };
    // Built without the thread_bound flag that KavoEncoder passes.
    return build_class_for<PyPipeline>(std::move(spec));
}

}  // namespace kavo_voice
