// KavoAudioEncoderConfig: the encoder's settings (input rate and channels, application, bitrate, expected
// loss), with the voice_mono and music_stereo presets.
#include "kavo_voice/audio/encoder_config.h"

#include "kavo_voice/binding/convert.h"
#include "kavo_voice/binding/property.h"
#include "kavo_voice/binding/type_builder.h"

namespace kavo_voice {

using namespace binding;

namespace {

// Default bitrates in bits per second: 32000 for mono and 128000 for stereo, used by the
// constructor and by both presets.
constexpr std::uint32_t kMonoBitrate = 32000;
constexpr std::uint32_t kStereoBitrate = 128000;


// bitrate_bps is the only argument that accepts None, which stands for the default chosen from
// stereo.
const Signature config_new_sig{"KavoAudioEncoderConfig", "KavoAudioEncoderConfig", CallKind::Constructor,
                               {{"sample_rate", "builtins.int", "48000"},
                                {"stereo", "builtins.bool", "False"},
                                {"application_voip", "builtins.bool", "True"},
                                {"bitrate_bps", "typing.Optional[builtins.int]", "None"},
                                {"packet_loss_perc", "builtins.int", "15"}},
                               "KavoAudioEncoderConfig"};

// Omitted arguments keep the struct initializers, except bitrate_bps, which is overwritten from
// stereo before any explicit value is applied. For example, stereo=True alone gives 128000,
// stereo=True with bitrate_bps=64000 gives 64000, and no arguments give 32000.
PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[5];
    if (!parse_tuple(config_new_sig, args, kwargs, a)) return nullptr;
    PyEncoderConfig config;
    if (a[0] != nullptr && !arg_unsigned(a[0], "sample_rate", config.sample_rate)) return nullptr;
    if (a[1] != nullptr && !arg_bool(a[1], "stereo", config.stereo)) return nullptr;
    if (a[2] != nullptr && !arg_bool(a[2], "application_voip", config.application_voip)) return nullptr;
    // The default bitrate follows the stereo argument, once, here.
    config.bitrate_bps = config.stereo ? kStereoBitrate : kMonoBitrate;
    // An omitted argument and an explicit None both keep the stereo-based bitrate set just above.
    if (a[3] != nullptr && a[3] != Py_None && !arg_unsigned(a[3], "bitrate_bps", config.bitrate_bps)) return nullptr;
    // The value goes into an 8-bit field, per the struct.
    if (a[4] != nullptr && !arg_unsigned(a[4], "packet_loss_perc", config.packet_loss_perc)) return nullptr;
    return wrap_into<PyEncoderConfig>(type, config);
}

const Signature voice_mono_sig{"KavoAudioEncoderConfig", "voice_mono", CallKind::Static,
                               {{"sample_rate", "builtins.int"}}, "KavoAudioEncoderConfig"};

// Static preset that sets mono, VoIP and 32000 bps over the given sample rate; packet_loss_perc
// keeps its initializer of 15.
PyObject* voice_mono(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!parse_fastcall(voice_mono_sig, args, nargs, kwnames, a)) return nullptr;
    PyEncoderConfig config;
    if (!arg_unsigned(a[0], "sample_rate", config.sample_rate)) return nullptr;
    config.bitrate_bps = kMonoBitrate;
    config.stereo = false;
    config.application_voip = true;
    // wrap is used instead of wrap_into because this static method receives no type to construct.
    return wrap<PyEncoderConfig>(config);
}

const Signature music_stereo_sig{"KavoAudioEncoderConfig", "music_stereo", CallKind::Static,
                                 {{"sample_rate", "builtins.int"}}, "KavoAudioEncoderConfig"};

// Same shape as voice_mono, but stereo, non-VoIP and 128000 bps; packet_loss_perc again stays at
// 15.
PyObject* music_stereo(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!parse_fastcall(music_stereo_sig, args, nargs, kwnames, a)) return nullptr;
    PyEncoderConfig config;
    if (!arg_unsigned(a[0], "sample_rate", config.sample_rate)) return nullptr;
    config.bitrate_bps = kStereoBitrate;
    config.stereo = true;
    config.application_voip = false;
    return wrap<PyEncoderConfig>(config);
}

}  // namespace

// Returns the stored type when ClassSlot already holds one; otherwise it declares five read-write
// properties and the two static presets.
PyTypeObject* encoder_config_type() {
    if (ClassSlot<PyEncoderConfig>::type != nullptr) return ClassSlot<PyEncoderConfig>::type;
    ClassSpec spec{"KavoAudioEncoderConfig", "Configuration for creating an KAVO audio encoder.", &config_new_sig,
                   &config_new};
    // Setting stereo through its property later leaves bitrate_bps unchanged; only the constructor
    // derives the bitrate from stereo.
    spec.properties = {
        {"sample_rate", &get_unsigned<PyEncoderConfig, std::uint32_t, &PyEncoderConfig::sample_rate>,
         &set_unsigned<PyEncoderConfig, std::uint32_t, &PyEncoderConfig::sample_rate>, "builtins.int",
         "Input sample rate in Hz (will be resampled internally)"},
        {"bitrate_bps", &get_unsigned<PyEncoderConfig, std::uint32_t, &PyEncoderConfig::bitrate_bps>,
         &set_unsigned<PyEncoderConfig, std::uint32_t, &PyEncoderConfig::bitrate_bps>, "builtins.int",
         "Target bitrate in bits per second"},
        {"packet_loss_perc", &get_unsigned<PyEncoderConfig, std::uint8_t, &PyEncoderConfig::packet_loss_perc>,
         &set_unsigned<PyEncoderConfig, std::uint8_t, &PyEncoderConfig::packet_loss_perc>, "builtins.int",
         "Expected packet loss percentage (for FEC tuning)"},
        {"stereo", &get_bool<PyEncoderConfig, &PyEncoderConfig::stereo>,
         &set_bool<PyEncoderConfig, &PyEncoderConfig::stereo>, "builtins.bool", "Whether input audio is stereo"},
        {"application_voip", &get_bool<PyEncoderConfig, &PyEncoderConfig::application_voip>,
         &set_bool<PyEncoderConfig, &PyEncoderConfig::application_voip>, "builtins.bool",
         "Whether to optimize for voice (VoIP) or music/audio"},
    };
    spec.methods = {
        {&voice_mono_sig, &voice_mono, "Create configuration optimized for mono voice."},
        {&music_stereo_sig, &music_stereo, "Create configuration optimized for stereo music/audio."},
    };
    return build_class_for<PyEncoderConfig>(std::move(spec));
}

}  // namespace kavo_voice
