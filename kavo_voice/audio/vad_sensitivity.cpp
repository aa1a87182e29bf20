// KavoVadSensitivity: a plain pair of 32-bit float thresholds, defaults 0.9 and 0.8.
#include "kavo_voice/audio/vad_sensitivity.h"

#include "kavo_voice/binding/convert.h"
#include "kavo_voice/binding/property.h"
#include "kavo_voice/binding/type_builder.h"

namespace kavo_voice {

using namespace binding;
using uxo::audio::SensitivityRange;

namespace {

const Signature vad_sensitivity_new_sig{"KavoVadSensitivity", "KavoVadSensitivity", CallKind::Constructor,
                                        {{"attack_threshold", "builtins.float", "0.9"},
                                         {"release_threshold", "builtins.float", "0.8"}},
                                        "KavoVadSensitivity"};

// Omitted arguments keep the struct's defaults (0.9, 0.8); given ones go through arg_f32, so the
// int 1 becomes 1.0f, and no range or ordering of the two thresholds is checked.
PyObject* vad_sensitivity_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    if (!parse_tuple(vad_sensitivity_new_sig, args, kwargs, a)) return nullptr;
    PyVadSensitivity value;
    if (a[0] != nullptr && !arg_f32(a[0], "attack_threshold", value.attack_threshold)) return nullptr;
    if (a[1] != nullptr && !arg_f32(a[1], "release_threshold", value.release_threshold)) return nullptr;
    return wrap_into<PyVadSensitivity>(type, value);
}

}  // namespace

// None clears the optional and succeeds. A KavoVadSensitivity is read under a shared Use, which
// fails with the error set if the object is held exclusively or is not live. Anything else is a
// TypeError naming the argument.
bool arg_sensitivity(PyObject* object, const char* name, std::optional<SensitivityRange>& out) {
    if (object == Py_None) {
        out.reset();
        return true;
    }
    if (!arg_instance<PyVadSensitivity>(object, name)) return false;
    Use<PyVadSensitivity> use(object, Access::Shared);
    if (!use) return false;
    // The thresholds are copied out, so later changes to the Python object's attributes are not
    // seen through `out`.
    out = SensitivityRange{use->attack_threshold, use->release_threshold};
    return true;
}

// An empty range maps to None; otherwise wrap allocates a fresh object on each call, so no two
// callers share one.
PyObject* sensitivity_to_py(const std::optional<SensitivityRange>& range) {
    if (!range) Py_RETURN_NONE;
    return wrap<PyVadSensitivity>(PyVadSensitivity{range->attack_threshold, range->release_threshold});
}

PyTypeObject* vad_sensitivity_type() {
    // The class is built once; later calls return the one cached in ClassSlot.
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

}  // namespace kavo_voice
