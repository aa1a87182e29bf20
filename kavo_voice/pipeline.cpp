/*
 * Exposes uxo::audio::Pipeline to Python as KavoPipeline, together with the value objects its
 * insert methods take: KavoVadSensitivity threshold pairs, KavoVadConfig, KavoApmConfig and the
 * byte-valued enumerations KavoNoiseSuppressionLevel and KavoGainControllerVersion. The config
 * classes are plain records with getters and setters. An insert method checks the config's type,
 * copies its fields under shared use into the engine's VadProcessorConfig or WebrtcApmConfig, then
 * calls the pipeline, turning a returned PipelineError into KavoError. Enumeration classes come
 * from the enum_type template, which stores one instance per member as a class attribute, compares
 * by value with members or integers, and makes instances unhashable. KavoPipeline is given no
 * constructor here; make_pipeline creates its objects.
 */
#include "kavo_voice/pipeline.h"

#include <optional>
#include <stdexcept>

#include "kavo_voice/binding/convert.h"
#include "kavo_voice/binding/property.h"
#include "kavo_voice/binding/py_ref.h"
#include "kavo_voice/binding/type_builder.h"
#include "kavo_voice/error.h"

namespace kavo_voice {

using namespace binding;
using uxo::audio::GainControllerVersion;
using uxo::audio::NoiseSuppressionLevel;
using uxo::audio::SensitivityRange;

namespace {

// ---------------------------------------------------------------------------------------------------------
// Native values behind the Python classes.

struct PyPipeline {
    // Copy-constructed from the pipeline passed to make_pipeline. Every KavoPipeline method
    // reaches the engine through this member.
    uxo::audio::Pipeline pipeline;
};

// The same numbers appear in kDefaultAttack and kDefaultRelease and as "0.9" and "0.8" in
// vad_sensitivity_new_sig, each written separately. Changing a default means changing all three
// places.
struct PyVadSensitivity {
    float attack_threshold = 0.9f;
    float release_threshold = 0.8f;
};

// An empty optional turns that check off. disabled() leaves both empty, while the constructor
// fills voice_activity with the default pair.
struct PyVadConfig {
    std::optional<SensitivityRange> voice_activity;
    std::optional<SensitivityRange> volume_gate;
};

// Enumeration fields store the member's raw byte, where 0 is the member named None. A fresh config
// therefore has every boolean false and both enumerations at None.
struct PyApmConfig {
    bool echo_canceller = false;
    bool high_pass_filter = false;
    bool transient_suppressor = false;
    std::uint8_t noise_suppression_level = 0;
    std::uint8_t gain_controller_version = 0;
};

// The single byte is one of the member values listed in the class's EnumInfo.
struct PyNoiseSuppressionLevel {
    std::uint8_t value;
};
struct PyGainControllerVersion {
    std::uint8_t value;
};

// The voice_activity pair a KavoVadConfig gets when it is constructed without one.
constexpr float kDefaultAttack = 0.9f;
constexpr float kDefaultRelease = 0.8f;

// ---------------------------------------------------------------------------------------------------------
// Enumerations

struct EnumMember {
    const char* name;
    std::uint8_t value;
};

// The primary template is declared but never defined, so enum_type and its helpers compile only
// for classes with a specialisation below.
template <class E>
struct EnumInfo;
template <>
struct EnumInfo<PyNoiseSuppressionLevel> {
    static constexpr const char* name = "KavoNoiseSuppressionLevel";
    // pipeline_insert_apm casts values 0 to 4 straight into the engine's NoiseSuppressionLevel, so
    // they must equal its enumerators numerically.
    static constexpr EnumMember members[] = {{"None", 0}, {"Low", 1}, {"Moderate", 2}, {"High", 3}, {"VeryHigh", 4}};
};
template <>
struct EnumInfo<PyGainControllerVersion> {
    static constexpr const char* name = "KavoGainControllerVersion";
    // The same rule applies to GainControllerVersion: values 0 to 2 are cast directly into the
    // engine enumeration.
    static constexpr EnumMember members[] = {{"None", 0}, {"V1", 1}, {"V2", 2}};
};

// Linear search of the members. A value that matches no member gives "?", which enum_repr would
// show as, for example, "KavoGainControllerVersion.?".
template <class E>
const char* member_name(std::uint8_t value) {
    for (const EnumMember& m : EnumInfo<E>::members) {
        if (m.value == value) return m.name;
    }
    return "?";
}

template <class E>
PyObject* enum_repr(PyObject* self) {
    return read_with<E>(self, [](E& e) {
        // For example, a KavoNoiseSuppressionLevel holding 3 reads
        // "KavoNoiseSuppressionLevel.High".
        std::string text = std::string(EnumInfo<E>::name) + "." + member_name<E>(e.value);
        return to_py_str(text);
    });
}

template <class E>
PyObject* enum_int(PyObject* self) {
    // Backs int(member), so int(KavoGainControllerVersion.V2) is 2.
    return read_with<E>(self, [](E& e) { return to_py_u64(e.value); });
}

// Equal to a member of the same class with the same value, or to an integer (int, bool) with that value;
// anything else, and every ordering, is NotImplemented.
template <class E>
PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) {
    // Ordering operators such as < are declined, so Python raises TypeError for them between
    // members. Only == and != get an answer.
    if ((op != Py_EQ && op != Py_NE) || !is_instance<E>(self)) Py_RETURN_NOTIMPLEMENTED;
    long long mine = 0;
    {
        Use<E> use(self, Access::Shared);
        if (!use) return nullptr;
        // Self's shared use ends with this block, before other's use begins, so the two are never
        // held together, even when other is self.
        mine = use->value;
    }
    long long theirs = 0;
    if (is_instance<E>(other)) {
        Use<E> use(other, Access::Shared);
        if (!use) return nullptr;
        theirs = use->value;
    } else if (!index_as_i64(other, theirs)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    bool equal = mine == theirs;
    // != is the negation of the same equality test, so == and != always disagree.
    return to_py(op == Py_EQ ? equal : !equal);
}

// Builds the class once, then attaches the members. The stub gets the given member lines plus
// declarations for __int__, __eq__, __ne__ and __hash__.
template <class E>
PyTypeObject* enum_type(const char* doc, const std::vector<StubLine>& member_lines) {
    if (ClassSlot<E>::type != nullptr) return ClassSlot<E>::type;
    std::vector<StubLine> stub = member_lines;
    stub.push_back({"def __int__(self) -> builtins.int: ..."});
    stub.push_back({"def __eq__(self, other: builtins.object) -> builtins.bool: ..."});
    stub.push_back({"def __ne__(self, other: builtins.object) -> builtins.bool: ..."});
    // Declares __hash__ as None in the stub, matching the unhashable slot set below.
    stub.push_back({"__hash__: typing.ClassVar[None]  # type: ignore[assignment]"});
    ClassSpec spec{EnumInfo<E>::name, doc, nullptr};
    // PyObject_HashNotImplemented makes hash() raise TypeError, since the type defines its own
    // equality. Members therefore cannot be set elements or dict keys.
    spec.extra_slots = {
        {Py_tp_repr, reinterpret_cast<void*>(&enum_repr<E>)},
        {Py_tp_richcompare, reinterpret_cast<void*>(&enum_richcompare<E>)},
        {Py_nb_int, reinterpret_cast<void*>(&enum_int<E>)},
        {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
    };
    spec.stub_extra = std::move(stub);
    // Null means the build failed with an error set; no members are attached in that case.
    PyTypeObject* type = build_class_for<E>(std::move(spec));
    if (type == nullptr) return nullptr;
    for (const EnumMember& m : EnumInfo<E>::members) {
        // Each member is a separate instance created here and stored as a class attribute. A
        // failure to create or set one ends the build with null.
        PyRef member = PyRef::steal(wrap<E>(E{m.value}));
        if (!member || PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), m.name, member.get()) < 0) {
            return nullptr;
        }
    }
    return type;
}

// Reads an enumeration argument: only an instance of its own class.
template <class E>
bool arg_enum(PyObject* object, const char* name, std::uint8_t& out) {
    // An integer such as 2 is refused here even though it compares equal to a member; callers must
    // pass the member object itself.
    if (!arg_instance<E>(object, name)) return false;
    Use<E> use(object, Access::Shared);
    if (!use) return false;
    out = use->value;
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// KavoVadSensitivity

const Signature vad_sensitivity_new_sig{"KavoVadSensitivity", "KavoVadSensitivity", CallKind::Constructor,
                                        {{"attack_threshold", "builtins.float", "0.9"},
                                         {"release_threshold", "builtins.float", "0.8"}},
                                        "KavoVadSensitivity"};

// Each threshold is read as a 32-bit float; an omitted one keeps the struct's default.
PyObject* vad_sensitivity_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    if (!parse_tuple(vad_sensitivity_new_sig, args, kwargs, a)) return nullptr;
    PyVadSensitivity value;
    if (a[0] != nullptr && !arg_f32(a[0], "attack_threshold", value.attack_threshold)) return nullptr;
    if (a[1] != nullptr && !arg_f32(a[1], "release_threshold", value.release_threshold)) return nullptr;
    return wrap_into<PyVadSensitivity>(type, value);
}

// Reads an optional threshold pair argument: a KavoVadSensitivity (copied) or None.
bool arg_sensitivity(PyObject* object, const char* name, std::optional<SensitivityRange>& out) {
    // None clears the target. This is how the volume_gate argument and both property setters turn
    // a check off.
    if (object == Py_None) {
        out.reset();
        return true;
    }
    if (!arg_instance<PyVadSensitivity>(object, name)) return false;
    Use<PyVadSensitivity> use(object, Access::Shared);
    if (!use) return false;
    // The thresholds are copied, so editing the KavoVadSensitivity afterwards does not change the
    // config it was passed to.
    out = SensitivityRange{use->attack_threshold, use->release_threshold};
    return true;
}

// Each read builds a new KavoVadSensitivity from the stored pair. So
// config.voice_activity.attack_threshold = 0.5 changes only that new object; the config changes
// only when the attribute itself is assigned.
PyObject* sensitivity_to_py(const std::optional<SensitivityRange>& range) {
    if (!range) Py_RETURN_NONE;
    return wrap<PyVadSensitivity>(PyVadSensitivity{range->attack_threshold, range->release_threshold});
}

// ---------------------------------------------------------------------------------------------------------
// KavoVadConfig

const Signature vad_config_new_sig{"KavoVadConfig", "KavoVadConfig", CallKind::Constructor,
                                   {{"voice_activity", "typing.Optional[KavoVadSensitivity]", "None"},
                                    {"volume_gate", "typing.Optional[KavoVadSensitivity]", "None"}},
                                   "KavoVadConfig"};

PyObject* vad_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    if (!parse_tuple(vad_config_new_sig, args, kwargs, a)) return nullptr;
    PyVadConfig value;
    // voice_activity starts engaged with the default pair, while volume_gate starts empty.
    value.voice_activity = SensitivityRange{kDefaultAttack, kDefaultRelease};
    // An explicit None for voice_activity is skipped like an omitted argument, so
    // KavoVadConfig(voice_activity=None) still holds the 0.9/0.8 pair. disabled(), or assigning
    // None to the property, clears it.
    if (a[0] != nullptr && a[0] != Py_None && !arg_sensitivity(a[0], "voice_activity", value.voice_activity)) {
        return nullptr;
    }
    // For volume_gate, None does reach arg_sensitivity and leaves the field empty.
    if (a[1] != nullptr && !arg_sensitivity(a[1], "volume_gate", value.volume_gate)) return nullptr;
    return wrap_into<PyVadConfig>(type, value);
}

const Signature vad_config_disabled_sig{"KavoVadConfig", "disabled", CallKind::Static, {}, "KavoVadConfig"};

PyObject* vad_config_disabled(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    // A one-slot array even with no parameters, since C++ does not allow zero-length arrays.
    if (!parse_fastcall(vad_config_disabled_sig, args, nargs, kwnames, a)) return nullptr;
    // Both optionals stay empty, unlike the constructor's default.
    return wrap<PyVadConfig>(PyVadConfig{});
}

// One getter and setter pair serves both fields, selected by the member pointer M.
template <std::optional<SensitivityRange> PyVadConfig::*M>
PyObject* get_sensitivity(PyObject* self, void*) {
    return read_with<PyVadConfig>(self, [](PyVadConfig& c) { return sensitivity_to_py(c.*M); });
}
template <std::optional<SensitivityRange> PyVadConfig::*M>
int set_sensitivity(PyObject* self, PyObject* value, void* closure) {
    // A null value means `del config.attr`, which is refused.
    if (value == nullptr) return refuse_delete();
    std::optional<SensitivityRange> range;
    // attribute_name(closure) supplies the name used in the argument error.
    if (!arg_sensitivity(value, attribute_name(closure), range)) return -1;
    // The new range is parsed before the object is opened for writing, so a bad value leaves the
    // config unchanged.
    return write_with<PyVadConfig>(self, range, [](PyVadConfig& c, std::optional<SensitivityRange> r) { c.*M = r; });
}

// ---------------------------------------------------------------------------------------------------------
// KavoApmConfig

const Signature apm_config_new_sig{"KavoApmConfig", "KavoApmConfig", CallKind::Constructor,
                                   {{"echo_canceller", "builtins.bool", "False"},
                                    {"high_pass_filter", "builtins.bool", "False"},
                                    {"transient_suppressor", "builtins.bool", "False"},
                                    {"noise_suppression_level", "KavoNoiseSuppressionLevel", "..."},
                                    {"gain_controller_version", "KavoGainControllerVersion", "..."}},
                                   "KavoApmConfig"};

// Enumeration arguments must be member objects; omitted ones keep 0, the None member.
PyObject* apm_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[5];
    if (!parse_tuple(apm_config_new_sig, args, kwargs, a)) return nullptr;
    PyApmConfig value;
    if (a[0] != nullptr && !arg_bool(a[0], "echo_canceller", value.echo_canceller)) return nullptr;
    if (a[1] != nullptr && !arg_bool(a[1], "high_pass_filter", value.high_pass_filter)) return nullptr;
    if (a[2] != nullptr && !arg_bool(a[2], "transient_suppressor", value.transient_suppressor)) return nullptr;
    if (a[3] != nullptr && !arg_enum<PyNoiseSuppressionLevel>(a[3], "noise_suppression_level", value.noise_suppression_level)) {
        return nullptr;
    }
    if (a[4] != nullptr && !arg_enum<PyGainControllerVersion>(a[4], "gain_controller_version", value.gain_controller_version)) {
        return nullptr;
    }
    return wrap_into<PyApmConfig>(type, value);
}

// Static constructor that sets only the noise level. Every boolean stays false and the gain
// controller stays at its None member.
const Signature apm_config_with_ns_sig{"KavoApmConfig", "with_noise_suppression", CallKind::Static,
                                       {{"level", "KavoNoiseSuppressionLevel"}}, "KavoApmConfig"};

PyObject* apm_config_with_noise_suppression(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!parse_fastcall(apm_config_with_ns_sig, args, nargs, kwnames, a)) return nullptr;
    PyApmConfig value;
    if (!arg_enum<PyNoiseSuppressionLevel>(a[0], "level", value.noise_suppression_level)) return nullptr;
    return wrap<PyApmConfig>(value);
}

template <class E, std::uint8_t PyApmConfig::*M>
PyObject* get_enum(PyObject* self, void*) {
    // Each read wraps the stored byte in a new enumeration instance, so compare it with the
    // class's members using ==.
    return read_with<PyApmConfig>(self, [](PyApmConfig& c) { return wrap<E>(E{c.*M}); });
}
template <class E, std::uint8_t PyApmConfig::*M>
int set_enum(PyObject* self, PyObject* value, void* closure) {
    if (value == nullptr) return refuse_delete();
    std::uint8_t v = 0;
    // Same order as set_sensitivity: the value is parsed first, then written.
    if (!arg_enum<E>(value, attribute_name(closure), v)) return -1;
    return write_with<PyApmConfig>(self, v, [](PyApmConfig& c, std::uint8_t x) { c.*M = x; });
}

// ---------------------------------------------------------------------------------------------------------
// KavoPipeline

PyObject* raise_pipeline_error(const uxo::audio::PipelineError& error) {
    // The PipelineError's message becomes a KavoError, and null is returned so callers can return
    // it directly.
    return pipeline_error_to_py_err(error).restore();
}

PyObject* pipeline_effect_count(PyObject* self, void*) {
    // effect_count reports the engine pipeline's len().
    return read_with<PyPipeline>(self, [](PyPipeline& p) { return to_py_u64(p.pipeline.len()); });
}

const Signature insert_vad_sig{"KavoPipeline", "insert_vad", CallKind::Method,
                               {{"index", "builtins.int"}, {"config", "KavoVadConfig"}}, "builtins.int"};

// Returns the new effect's ID from the engine. remove_effect, move_effect and get_effect_index
// take that ID instead of a position.
PyObject* pipeline_insert_vad(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!parse_fastcall(insert_vad_sig, args, nargs, kwnames, a)) return nullptr;
    std::uint64_t index = 0;
    // Arguments are converted and the config copied before the pipeline is opened, so only the
    // engine call runs under the pipeline's use.
    if (!arg_unsigned(a[0], "index", index)) return nullptr;
    if (!arg_instance<PyVadConfig>(a[1], "config")) return nullptr;
    uxo::audio::VadProcessorConfig config;
    {
        Use<PyVadConfig> c(a[1], Access::Shared);
        if (!c) return nullptr;
        config.voice_activity = c->voice_activity;
        config.volume_gate = c->volume_gate;
    }
    Use<PyPipeline> use(self, Access::Shared);
    if (!use) return nullptr;
    // The index is passed on as size_t, and the engine judges whether it fits. Any error it
    // returns becomes KavoError.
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

// Same steps as insert_vad, with the playback format read first.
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
        // pre_amplifier and capture_level_adjustment have no KavoApmConfig field and are always
        // switched off.
        config.pre_amplifier = false;
        config.capture_level_adjustment = false;
        // The stored byte is cast numerically into the engine enumeration, which relies on the
        // member values listed in EnumInfo.
        config.noise_suppression_level = static_cast<NoiseSuppressionLevel>(c->noise_suppression_level);
        config.transient_suppressor = c->transient_suppressor;
        config.gain_controller_version = static_cast<GainControllerVersion>(c->gain_controller_version);
    }
    Use<PyPipeline> use(self, Access::Shared);
    if (!use) return nullptr;
    // playback_rate and playback_stereo describe the playback audio, which the method docstring
    // ties to echo cancellation.
    auto result = use->pipeline.insert_apm(static_cast<std::size_t>(index), playback_rate, playback_stereo, config);
    if (!result) return raise_pipeline_error(result.error());
    return to_py_u64(*result);
}

const Signature remove_effect_sig{"KavoPipeline", "remove_effect", CallKind::Method,
                                  {{"effect_id", "builtins.int"}}, "None"};

// Removes by the ID that insert_vad or insert_apm returned, not by position.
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

// Takes an effect ID and a target position, both converted before the pipeline is opened.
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

// get_effect_id and get_effect_index translate between position and ID in opposite directions.
// Both pass an engine PipelineError on as KavoError.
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

// The engine's dump() yields a value whose own dump() renders it as text. Any exception thrown
// while producing or rendering it becomes an internal failure.
PyObject* pipeline_dump(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!parse_fastcall(dump_sig, args, nargs, kwnames, a)) return nullptr;
    Use<PyPipeline> use(self, Access::Shared);
    if (!use) return nullptr;
    try {
        return to_py_str(use->pipeline.dump().dump());
    } catch (const std::exception& e) {
        return raise_internal_failure(e.what());
    }
}

}  // namespace

// Builds the class first, so a failure there returns null with its error set instead of wrapping
// into a type that does not exist.
PyObject* make_pipeline(const uxo::audio::Pipeline& pipeline) {
    if (pipeline_type() == nullptr) return nullptr;
    return wrap<PyPipeline>(PyPipeline{pipeline});
}

// Once ClassSlot holds the type, later calls return it without rebuilding.
PyTypeObject* pipeline_type() {
    if (ClassSlot<PyPipeline>::type != nullptr) return ClassSlot<PyPipeline>::type;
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
    return build_class_for<PyPipeline>(std::move(spec));
}

// Both thresholds can be read and reassigned after construction.
PyTypeObject* vad_sensitivity_type() {
    if (ClassSlot<PyVadSensitivity>::type != nullptr) return ClassSlot<PyVadSensitivity>::type;
    ClassSpec spec{"KavoVadSensitivity", "Voice activity threshold configuration.", &vad_sensitivity_new_sig,
                   &vad_sensitivity_new};
    spec.properties = {
        {"attack_threshold", &get_f32<PyVadSensitivity, &PyVadSensitivity::attack_threshold>,
         &set_f32<PyVadSensitivity, &PyVadSensitivity::attack_threshold>, "builtins.float",
         "Threshold for triggering voice activity detection"},
        {"release_threshold", &get_f32<PyVadSensitivity, &PyVadSensitivity::release_threshold>,
         &set_f32<PyVadSensitivity, &PyVadSensitivity::release_threshold>, "builtins.float",
         "Threshold for releasing voice activity detection"},
    };
    return build_class_for<PyVadSensitivity>(std::move(spec));
}

// KavoVadConfig gets disabled() as a static method alongside its constructor.
PyTypeObject* vad_config_type() {
    if (ClassSlot<PyVadConfig>::type != nullptr) return ClassSlot<PyVadConfig>::type;
    ClassSpec spec{"KavoVadConfig", "Configuration for Voice Activity Detection effect.", &vad_config_new_sig,
                   &vad_config_new};
    spec.properties = {
        {"voice_activity", &get_sensitivity<&PyVadConfig::voice_activity>,
         &set_sensitivity<&PyVadConfig::voice_activity>, "typing.Optional[KavoVadSensitivity]",
         "Voice activity sensitivity (None to disable)"},
        {"volume_gate", &get_sensitivity<&PyVadConfig::volume_gate>, &set_sensitivity<&PyVadConfig::volume_gate>,
         "typing.Optional[KavoVadSensitivity]", "Volume gate sensitivity (None to disable)"},
    };
    spec.methods = {
        {&vad_config_disabled_sig, &vad_config_disabled, "Create a configuration that disables VAD entirely."},
    };
    return build_class_for<PyVadConfig>(std::move(spec));
}

PyTypeObject* apm_config_type() {
    if (ClassSlot<PyApmConfig>::type != nullptr) return ClassSlot<PyApmConfig>::type;
    // The enumeration defaults are members of classes that must exist first.
    if (noise_suppression_level_type() == nullptr || gain_controller_version_type() == nullptr) return nullptr;
    ClassSpec spec{"KavoApmConfig", "Configuration for Audio Processing Module effect.", &apm_config_new_sig,
                   &apm_config_new};
    spec.properties = {
        {"echo_canceller", &get_bool<PyApmConfig, &PyApmConfig::echo_canceller>,
         &set_bool<PyApmConfig, &PyApmConfig::echo_canceller>, "builtins.bool", "Enable echo cancellation"},
        {"high_pass_filter", &get_bool<PyApmConfig, &PyApmConfig::high_pass_filter>,
         &set_bool<PyApmConfig, &PyApmConfig::high_pass_filter>, "builtins.bool", "Enable high-pass filter"},
        {"transient_suppressor", &get_bool<PyApmConfig, &PyApmConfig::transient_suppressor>,
         &set_bool<PyApmConfig, &PyApmConfig::transient_suppressor>, "builtins.bool", "Enable transient suppression"},
        {"noise_suppression_level",
         &get_enum<PyNoiseSuppressionLevel, &PyApmConfig::noise_suppression_level>,
         &set_enum<PyNoiseSuppressionLevel, &PyApmConfig::noise_suppression_level>, "KavoNoiseSuppressionLevel",
         "Noise suppression level"},
        {"gain_controller_version",
         &get_enum<PyGainControllerVersion, &PyApmConfig::gain_controller_version>,
         &set_enum<PyGainControllerVersion, &PyApmConfig::gain_controller_version>, "KavoGainControllerVersion",
         "Gain controller version"},
    };
    spec.methods = {
        {&apm_config_with_ns_sig, &apm_config_with_noise_suppression,
         "Create a configuration with noise suppression enabled."},
    };
    return build_class_for<PyApmConfig>(std::move(spec));
}

// The stub declares four members as class variables. None is a Python keyword, so it cannot appear
// as an attribute declaration.
PyTypeObject* noise_suppression_level_type() {
    return enum_type<PyNoiseSuppressionLevel>(
        "Noise suppression level for APM.",
        {{"# Also a member named None, reached with getattr(KavoNoiseSuppressionLevel, \"None\")."},
         {"Low: typing.ClassVar[KavoNoiseSuppressionLevel]"},
         {"Moderate: typing.ClassVar[KavoNoiseSuppressionLevel]"},
         {"High: typing.ClassVar[KavoNoiseSuppressionLevel]"},
         {"VeryHigh: typing.ClassVar[KavoNoiseSuppressionLevel]"}});
}

// Built by the same template, with "None", "V1" and "V2" holding 0, 1 and 2.
PyTypeObject* gain_controller_version_type() {
    return enum_type<PyGainControllerVersion>(
        "Gain controller version for APM.",
        {{"# Also a member named None, reached with getattr(KavoGainControllerVersion, \"None\")."},
         {"V1: typing.ClassVar[KavoGainControllerVersion]"},
         {"V2: typing.ClassVar[KavoGainControllerVersion]"}});
}

}  // namespace kavo_voice
