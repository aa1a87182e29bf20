// KavoEncoder: captured samples in, voice datagrams out; bound to the thread that created it.
#include "kavo_voice/audio/encoder.h"

#include <optional>
#include <vector>

#include "kavo_voice/audio/encoder_config.h"
#include "kavo_voice/audio/pipeline.h"
#include "kavo_voice/binding/convert.h"
#include "kavo_voice/binding/property.h"
#include "kavo_voice/binding/type_builder.h"
#include "kavo_voice/error.h"
#include "uxo/audio/encoder.h"

namespace kavo_voice {

using namespace binding;

namespace {

// Instance state of KavoEncoder: the engine encoder, moved in once created and reached only
// through Use or read_with in this file.
struct PyEncoder {
    uxo::audio::AudioEncoder encoder;
};

// Turns an engine error into a Kavo error carrying its message; callers return its result directly
// as their failure value.
PyObject* raise_encoder_error(const uxo::audio::EncoderError& error) { return raise_kavo_error(error.message()); }


// One required argument, which the constructor checks is a KavoAudioEncoderConfig before reading
// it.
const Signature encoder_new_sig{"KavoEncoder", "KavoEncoder", CallKind::Constructor,
                                {{"config", "KavoAudioEncoderConfig"}}, "KavoEncoder"};

// Copies the Python config into an engine config, then asks the engine to create the encoder; if
// creation fails, the error message is raised and no object is made.
PyObject* encoder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[1];
    if (!parse_tuple(encoder_new_sig, args, kwargs, a)) return nullptr;
    if (!arg_instance<PyEncoderConfig>(a[0], "config")) return nullptr;
    uxo::audio::AudioEncoderConfig config;
    {
        // The braces end this shared use of the config before the encoder is created, so the
        // config is held only while its five fields are copied.
        Use<PyEncoderConfig> c(a[0], Access::Shared);
        if (!c) return nullptr;
        config.sample_rate = c->sample_rate;
        config.bitrate_bps = c->bitrate_bps;
        config.packet_loss_perc = c->packet_loss_perc;
        config.stereo = c->stereo;
        config.application_voip = c->application_voip;
    }
    auto created = uxo::audio::AudioEncoder::create(config);
    if (!created) return raise_encoder_error(created.error());
    // create yields either the encoder or an EncoderError; on success the encoder is moved out of
    // the result into the new object.
    return wrap_into<PyEncoder>(type, PyEncoder{std::move(created).value()});
}

const Signature push_sig{"KavoEncoder", "push", CallKind::Method,
                         {{"samples", "typing.Sequence[builtins.float]"}}, "None"};

// Converts the samples only once exclusive use is held, then feeds them to the engine; an engine
// error becomes a Kavo error and success returns None.
PyObject* encoder_push(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!parse_fastcall(push_sig, args, nargs, kwnames, a)) return nullptr;
    // The thread check comes first: a foreign thread learns nothing else about the object.
    // The object is taken first (thread check, then exclusive use), so a sequence whose items call back into
    // it meets the use conflict instead of a half-updated object.
    Use<PyEncoder> use(self, Access::Exclusive);
    if (!use) return nullptr;
    FloatSamples samples;
    // A sequence that cannot be converted is reported through prefix_argument_error under the name
    // samples.
    if (!samples.extract(a[0])) return prefix_argument_error("samples");
    auto result = use->encoder.push(samples.span());
    if (!result) return raise_encoder_error(result.error());
    Py_RETURN_NONE;
}

const Signature pop_sig{"KavoEncoder", "pop", CallKind::Method, {{"media_ids", "typing.Sequence[builtins.int]"}},
                        "typing.Optional[typing.Tuple[builtins.bytes, builtins.bool, builtins.bool]]"};

// Pops at most one datagram. The engine result is an error, an empty optional when nothing is
// queued (returned as None), or a datagram turned into a three-item tuple.
PyObject* encoder_pop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!parse_fastcall(pop_sig, args, nargs, kwnames, a)) return nullptr;
    // The object is taken first (thread check, then exclusive use), so a sequence whose items call back into
    // it meets the use conflict instead of a half-updated object.
    Use<PyEncoder> use(self, Access::Exclusive);
    if (!use) return nullptr;
    std::vector<std::uint16_t> media_ids;
    // media_ids are converted to 16-bit values, the same width as the decoder config's media_id
    // field.
    if (!extract_u16_vector(a[0], media_ids)) return prefix_argument_error("media_ids");
    auto result = use->encoder.pop(media_ids);
    if (!result) return raise_encoder_error(result.error());
    if (!result->has_value()) Py_RETURN_NONE;
    const uxo::audio::EncodedDatagram& datagram = **result;
    PyObject* bytes = to_py_bytes(datagram.bytes);
    if (bytes == nullptr) return nullptr;
    // The N format hands the new references for bytes and both flags to the tuple, so none of them
    // is released here.
    return Py_BuildValue("(NNN)", bytes, to_py(datagram.silence_changed), to_py(datagram.is_silent));
}

// Each getter runs its lambda on the encoder through read_with and converts the value it returns;
// none of them changes the encoder.
PyObject* get_pipeline(PyObject* self, void*) {
    // make_pipeline wraps a copy of the engine's Pipeline object in a new KavoPipeline on each
    // read of this property.
    return read_with<PyEncoder>(self, [](PyEncoder& e) { return make_pipeline(e.encoder.pipeline()); });
}
PyObject* get_sample_rate(PyObject* self, void*) {
    return read_with<PyEncoder>(self, [](PyEncoder& e) { return to_py_u64(e.encoder.sample_rate()); });
}
PyObject* get_stereo(PyObject* self, void*) {
    return read_with<PyEncoder>(self, [](PyEncoder& e) { return to_py(e.encoder.stereo()); });
}
PyObject* get_is_silent(PyObject* self, void*) {
    return read_with<PyEncoder>(self, [](PyEncoder& e) { return to_py(e.encoder.last_silent()); });
}
PyObject* get_queued_blocks(PyObject* self, void*) {
    return read_with<PyEncoder>(self, [](PyEncoder& e) { return to_py_u64(e.encoder.queued_blocks()); });
}

}  // namespace

// The docstring example shows the intended order: push samples, then pop repeatedly until pop
// returns None.
PyTypeObject* encoder_type() {
    if (ClassSlot<PyEncoder>::type != nullptr) return ClassSlot<PyEncoder>::type;
    ClassSpec spec{"KavoEncoder",
                   "KAVO audio encoder for encoding audio samples into Opus packets.\n\n"
                   "The encoder handles resampling, audio processing pipeline, and Opus encoding.\n\n"
                   "Create a new encoder with the given configuration.\n\n"
                   "Example:\n"
                   "    config = KavoAudioEncoderConfig(sample_rate=48000, stereo=False)\n"
                   "    encoder = KavoEncoder(config)\n"
                   "    encoder.push(samples)\n"
                   "    while (packet := encoder.pop(media_ids=[1])) is not None:\n"
                   "        data, silence_changed, is_silent = packet\n"
                   "        room.send_datagram(data)\n",
                   &encoder_new_sig, &encoder_new};
    spec.properties = {
        {"pipeline", &get_pipeline, nullptr, "KavoPipeline",
         "Get a reference to the audio processing pipeline.\n\n"
         "The pipeline is where voice activity detection and audio processing effects are added to the encoder."},
        {"sample_rate", &get_sample_rate, nullptr, "builtins.int", "Get the configured sample rate."},
        {"stereo", &get_stereo, nullptr, "builtins.bool", "Get whether the encoder is configured for stereo."},
        {"is_silent", &get_is_silent, nullptr, "builtins.bool",
         "Returns whether the encoder is currently in a silent state."},
        {"queued_blocks", &get_queued_blocks, nullptr, "builtins.int",
         "Get the number of audio blocks currently queued."},
    };
    spec.methods = {
        {&push_sig, &encoder_push,
         "Push raw audio samples into the encoder.\n\n"
         "Args:\n    samples: List or array of f32 samples in range [-1, 1].\n"
         "        For stereo, samples should be interleaved (L, R, L, R, ...)."},
        {&pop_sig, &encoder_pop,
         "Pop an encoded packet from the encoder.\n\n"
         "Args:\n    media_ids: List of media IDs to include in the packet header.\n"
         "        These are used for routing the packet to rooms.\n\n"
         "Returns:\n    A tuple of (packet_bytes, silence_changed, is_silent) or None if no data available.\n"
         "    - packet_bytes: The encoded Opus packet as bytes\n"
         "    - silence_changed: True if the silence state changed with this packet\n"
         "    - is_silent: Current silence state"},
    };
    // thread_bound=true ties each instance to the thread that created it, which the Use taken in
    // push and pop checks.
    return build_class_for<PyEncoder>(std::move(spec), /*thread_bound=*/true);
}

}  // namespace kavo_voice
