// KavoVadConfig: two optional KavoVadSensitivity fields; the speech detector is on by default, the volume
// gate off.
#include "kavo_voice/audio/vad_config.h"

#include "kavo_voice/audio/vad_sensitivity.h"
#include "kavo_voice/binding/convert.h"
#include "kavo_voice/binding/property.h"
#include "kavo_voice/binding/type_builder.h"

namespace kavo_voice {

using namespace binding;
using uxo::audio::SensitivityRange;

namespace {

// The speech detector's thresholds when the constructor gets no KavoVadSensitivity for
// voice_activity; they equal the KavoVadSensitivity defaults of 0.9 and 0.8.
constexpr float kDefaultAttack = 0.9f;
constexpr float kDefaultRelease = 0.8f;

const Signature vad_config_new_sig{"KavoVadConfig", "KavoVadConfig", CallKind::Constructor,
                                   {{"voice_activity", "typing.Optional[KavoVadSensitivity]", "None"},
                                    {"volume_gate", "typing.Optional[KavoVadSensitivity]", "None"}},
                                   "KavoVadConfig"};

// Starts with voice_activity on at (0.9, 0.8) and volume_gate empty, then overrides a field only
// from an argument that was actually given.
PyObject* vad_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    if (!parse_tuple(vad_config_new_sig, args, kwargs, a)) return nullptr;
    PyVadConfig value;
    value.voice_activity = SensitivityRange{kDefaultAttack, kDefaultRelease};
    // voice_activity is replaced only by a KavoVadSensitivity: leaving it out or passing None both
    // keep the default pair.
    if (a[0] != nullptr && a[0] != Py_None && !arg_sensitivity(a[0], "voice_activity", value.voice_activity)) {
        return nullptr;
    }
    // None reaches arg_sensitivity, which resets the optional and leaves volume_gate off; a
    // KavoVadSensitivity is copied, so later changes to that object do not reach this config.
    if (a[1] != nullptr && !arg_sensitivity(a[1], "volume_gate", value.volume_gate)) return nullptr;
    return wrap_into<PyVadConfig>(type, value);
}

const Signature vad_config_disabled_sig{"KavoVadConfig", "disabled", CallKind::Static, {}, "KavoVadConfig"};

PyObject* vad_config_disabled(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!parse_fastcall(vad_config_disabled_sig, args, nargs, kwnames, a)) return nullptr;
    // Value-initialising PyVadConfig leaves both optionals empty, so both properties read back as
    // None.
    return wrap<PyVadConfig>(PyVadConfig{});
}

// Each read builds a new KavoVadSensitivity from the stored pair, so changing an attribute of the
// returned object leaves the config unchanged until the property is assigned again.
template <std::optional<SensitivityRange> PyVadConfig::*M>
PyObject* get_sensitivity(PyObject* self, void*) {
    return read_with<PyVadConfig>(self, [](PyVadConfig& c) { return sensitivity_to_py(c.*M); });
}
template <std::optional<SensitivityRange> PyVadConfig::*M>
int set_sensitivity(PyObject* self, PyObject* value, void* closure) {
    // Deleting the attribute is refused; assigning None is the way to turn a detector off.
    if (value == nullptr) return refuse_delete();
    std::optional<SensitivityRange> range;
    // The value is converted before write_with runs, so a rejected value leaves the config as it
    // was.
    if (!arg_sensitivity(value, attribute_name(closure), range)) return -1;
    return write_with<PyVadConfig>(self, range, [](PyVadConfig& c, std::optional<SensitivityRange> r) { c.*M = r; });
}

}  // namespace

PyTypeObject* vad_config_type() {
    // The class is built once; later calls return the one cached in ClassSlot.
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

}  // namespace kavo_voice
