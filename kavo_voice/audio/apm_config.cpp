// KavoApmConfig: three switches and two enumeration fields (noise suppression level, gain controller version).
#include "kavo_voice/audio/apm_config.h"

#include "kavo_voice/audio/gain_controller_version.h"
#include "kavo_voice/audio/noise_suppression_level.h"
#include "kavo_voice/binding/enumeration.h"

namespace kavo_voice {

using namespace binding;

namespace {

// Describes the constructor to the binding layer. Each entry gives a keyword parameter, its Python
// type and the default text shown in the signature. The order of the entries fixes the slot each
// argument lands in, so a[0] through a[4] in apm_config_new must follow this list.
const Signature apm_config_new_sig{"KavoApmConfig", "KavoApmConfig", CallKind::Constructor,
                                   {{"echo_canceller", "builtins.bool", "False"},
                                    {"high_pass_filter", "builtins.bool", "False"},
                                    {"transient_suppressor", "builtins.bool", "False"},
                                    {"noise_suppression_level", "KavoNoiseSuppressionLevel", "..."},
                                    {"gain_controller_version", "KavoGainControllerVersion", "..."}},
                                   "KavoApmConfig"};

// Starts from a default PyApmConfig, with every switch off and both enumeration bytes at 0. Only
// the fields whose argument was given are overwritten, because a slot left null by parse_tuple is
// skipped. The first argument that fails conversion ends the call with nullptr before any object
// is built. For example, KavoApmConfig(echo_canceller=True) differs from the default in that one
// field only.
PyObject* apm_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[5];
    if (!parse_tuple(apm_config_new_sig, args, kwargs, a)) return nullptr;
    PyApmConfig value;
    if (a[0] != nullptr && !arg_bool(a[0], "echo_canceller", value.echo_canceller)) return nullptr;
    if (a[1] != nullptr && !arg_bool(a[1], "high_pass_filter", value.high_pass_filter)) return nullptr;
    if (a[2] != nullptr && !arg_bool(a[2], "transient_suppressor", value.transient_suppressor)) return nullptr;
    if (a[3] != nullptr &&
        !arg_enum<PyNoiseSuppressionLevel>(a[3], "noise_suppression_level", value.noise_suppression_level)) {
        return nullptr;
    }
    if (a[4] != nullptr &&
        !arg_enum<PyGainControllerVersion>(a[4], "gain_controller_version", value.gain_controller_version)) {
        return nullptr;
    }
    // Unlike the static factory below, this passes the type the constructor was called on to
    // wrap_into.
    return wrap_into<PyApmConfig>(type, value);
}

// CallKind::Static makes this callable on the class itself. Its single level parameter has no
// default, so it is required.
const Signature apm_config_with_ns_sig{"KavoApmConfig", "with_noise_suppression", CallKind::Static,
                                       {{"level", "KavoNoiseSuppressionLevel"}}, "KavoApmConfig"};

// Only the noise suppression level comes from the caller. All three switches stay off and the gain
// controller version stays 0. There is no calling type here, so the result is built with wrap
// rather than wrap_into.
PyObject* apm_config_with_noise_suppression(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!parse_fastcall(apm_config_with_ns_sig, args, nargs, kwnames, a)) return nullptr;
    PyApmConfig value;
    if (!arg_enum<PyNoiseSuppressionLevel>(a[0], "level", value.noise_suppression_level)) return nullptr;
    return wrap<PyApmConfig>(value);
}

// One getter serves both enumeration properties. M points at the stored byte and E is the Python
// enumeration class that byte is turned into. The result is an enumeration member rather than a
// plain integer.
template <class E, std::uint8_t PyApmConfig::*M>
PyObject* get_enum(PyObject* self, void*) {
    return read_with<PyApmConfig>(self, [](PyApmConfig& c) { return wrap<E>(E{c.*M}); });
}
// Deleting the attribute (a null value) is refused. The new value is converted into a local byte
// first and only then stored by write_with, so a failed conversion returns -1 and leaves the field
// unchanged. attribute_name(closure) supplies the property name for the error message.
template <class E, std::uint8_t PyApmConfig::*M>
int set_enum(PyObject* self, PyObject* value, void* closure) {
    if (value == nullptr) return refuse_delete();
    std::uint8_t v = 0;
    if (!arg_enum<E>(value, attribute_name(closure), v)) return -1;
    return write_with<PyApmConfig>(self, v, [](PyApmConfig& c, std::uint8_t x) { c.*M = x; });
}

}  // namespace

// Builds the Python class on the first call and caches it in ClassSlot. Every later call returns
// the cached type without rebuilding it.
PyTypeObject* apm_config_type() {
    if (ClassSlot<PyApmConfig>::type != nullptr) return ClassSlot<PyApmConfig>::type;
    // The enumeration defaults are members of classes that must exist first.
    if (noise_suppression_level_type() == nullptr || gain_controller_version_type() == nullptr) return nullptr;
    ClassSpec spec{"KavoApmConfig", "Configuration for Audio Processing Module effect.", &apm_config_new_sig,
                   &apm_config_new};
    // Each entry gives a name, getter, setter, Python type and docstring. The three switches use
    // the generic get_bool/set_bool templates, keyed by member pointer. The two byte fields use
    // get_enum/set_enum so Python sees enumeration members.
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
    // The factory is registered with its own Signature, which marks it as static.
    spec.methods = {
        {&apm_config_with_ns_sig, &apm_config_with_noise_suppression,
         "Create a configuration with noise suppression enabled."},
    };
    return build_class_for<PyApmConfig>(std::move(spec));
}

}  // namespace kavo_voice
