// KavoAudioDecoderConfig: the decoder's settings (media id, output rate and channels, base jitter).
#include "kavo_voice/audio/decoder_config.h"

#include "kavo_voice/binding/convert.h"
#include "kavo_voice/binding/property.h"
#include "kavo_voice/binding/type_builder.h"

namespace kavo_voice {

using namespace binding;

namespace {


// The null checks in config_new treat an omitted optional argument as keeping its PyDecoderConfig
// initializer, so these default strings have to stay equal to those initializers.
const Signature config_new_sig{"KavoAudioDecoderConfig", "KavoAudioDecoderConfig", CallKind::Constructor,
                               {{"media_id", "builtins.int"},
                                {"sample_rate", "builtins.int", "48000"},
                                {"stereo", "builtins.bool", "False"},
                                {"base_jitter_packets", "builtins.int", "2"}},
                               "KavoAudioDecoderConfig"};

// Fills the config from the arguments in order. The first conversion that fails returns null and
// no object is made. For example, KavoAudioDecoderConfig(7, stereo=True) yields media_id 7,
// sample_rate 48000, stereo True and base_jitter_packets 2.
PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[4];
    if (!parse_tuple(config_new_sig, args, kwargs, a)) return nullptr;
    PyDecoderConfig config;
    // media_id has no default, so its slot is converted without a null check.
    if (!arg_unsigned(a[0], "media_id", config.media_id)) return nullptr;
    if (a[1] != nullptr && !arg_unsigned(a[1], "sample_rate", config.sample_rate)) return nullptr;
    if (a[2] != nullptr && !arg_bool(a[2], "stereo", config.stereo)) return nullptr;
    if (a[3] != nullptr && !arg_unsigned(a[3], "base_jitter_packets", config.base_jitter_packets)) return nullptr;
    // wrap_into uses the type passed to the constructor call, so the new instance has the type
    // being constructed.
    return wrap_into<PyDecoderConfig>(type, config);
}

}  // namespace

// A type already held in ClassSlot is returned as is; otherwise the spec is filled here and handed
// to build_class_for.
PyTypeObject* decoder_config_type() {
    if (ClassSlot<PyDecoderConfig>::type != nullptr) return ClassSlot<PyDecoderConfig>::type;
    ClassSpec spec{"KavoAudioDecoderConfig", "Configuration for creating an KAVO audio decoder.", &config_new_sig,
                   &config_new};
    // Each getter and setter is templated on the field's own width, so media_id goes through the
    // 16-bit field and base_jitter_packets through the 64-bit one.
    spec.properties = {
        {"base_jitter_packets", &get_unsigned<PyDecoderConfig, std::uint64_t, &PyDecoderConfig::base_jitter_packets>,
         &set_unsigned<PyDecoderConfig, std::uint64_t, &PyDecoderConfig::base_jitter_packets>, "builtins.int",
         "Number of packets for base jitter calculation (each packet is 20ms)"},
        {"sample_rate", &get_unsigned<PyDecoderConfig, std::uint32_t, &PyDecoderConfig::sample_rate>,
         &set_unsigned<PyDecoderConfig, std::uint32_t, &PyDecoderConfig::sample_rate>, "builtins.int",
         "Output sample rate in Hz"},
        {"media_id", &get_unsigned<PyDecoderConfig, std::uint16_t, &PyDecoderConfig::media_id>,
         &set_unsigned<PyDecoderConfig, std::uint16_t, &PyDecoderConfig::media_id>, "builtins.int",
         "Media ID this decoder is associated with"},
        {"stereo", &get_bool<PyDecoderConfig, &PyDecoderConfig::stereo>,
         &set_bool<PyDecoderConfig, &PyDecoderConfig::stereo>, "builtins.bool", "Whether output should be stereo"},
    };
    return build_class_for<PyDecoderConfig>(std::move(spec));
}

}  // namespace kavo_voice
