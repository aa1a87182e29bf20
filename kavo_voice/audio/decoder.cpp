// KavoDecoder: voice datagrams of one media stream in, samples out; bound to the thread that created it.
#include "kavo_voice/audio/decoder.h"

#include <algorithm>
#include <new>
#include <string>
#include <stdexcept>
#include <vector>

#include "kavo_voice/audio/decoder_config.h"
#include "kavo_voice/audio/jitter_stats.h"
#include "kavo_voice/audio/pipeline.h"
#include "kavo_voice/binding/convert.h"
#include "kavo_voice/binding/property.h"
#include "kavo_voice/binding/type_builder.h"
#include "kavo_voice/error.h"
#include "uxo/audio/decoder.h"

namespace kavo_voice {

using namespace binding;

namespace {

// The Python object holds the AudioDecoder by value, so the wrapper and the decoder are one
// allocation.
struct PyDecoder {
    uxo::audio::AudioDecoder decoder;
};

// This caps the audio one pop call may return. For a mono decoder at 48 kHz the cap is 60 × 48000
// = 2,880,000 samples, and for stereo it is 5,760,000.
constexpr std::uint64_t kMaxPopSeconds = 60;

// Every failure reported by the decoder reaches Python through raise_kavo_error, carrying the
// decoder's own message.
PyObject* raise_decoder_error(const uxo::audio::DecoderError& error) { return raise_kavo_error(error.message()); }


const Signature decoder_new_sig{"KavoDecoder", "KavoDecoder", CallKind::Constructor,
                                {{"config", "KavoAudioDecoderConfig"}}, "KavoDecoder"};

// arg_instance first checks that the argument is a KavoAudioDecoderConfig. Its four fields are
// then copied out under shared access. The inner block ends that shared use before the decoder is
// constructed. An exception from the AudioDecoder constructor becomes an internal-failure Python
// error instead of escaping into the interpreter.
PyObject* decoder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[1];
    if (!parse_tuple(decoder_new_sig, args, kwargs, a)) return nullptr;
    if (!arg_instance<PyDecoderConfig>(a[0], "config")) return nullptr;
    uxo::audio::AudioDecoderConfig config;
    {
        Use<PyDecoderConfig> c(a[0], Access::Shared);
        // When the Use fails, the Python error has already been set, so nullptr is returned as is.
        if (!c) return nullptr;
        config.base_jitter_packets = c->base_jitter_packets;
        config.sample_rate = c->sample_rate;
        config.media_id = c->media_id;
        config.stereo = c->stereo;
    }
    try {
        return wrap_into<PyDecoder>(type, PyDecoder{uxo::audio::AudioDecoder(config)});
    } catch (const std::exception& e) {
        return raise_internal_failure(e.what());
    }
}

const Signature push_sig{"KavoDecoder", "push", CallKind::Method, {{"datagram", "builtins.bytes"}}, "None"};

PyObject* decoder_push(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!parse_fastcall(push_sig, args, nargs, kwnames, a)) return nullptr;
    // The object is taken first (thread check, then exclusive use), so a sequence whose items call back into
    // it meets the use conflict instead of a half-updated object.
    Use<PyDecoder> use(self, Access::Exclusive);
    if (!use) return nullptr;
    std::vector<std::uint8_t> datagram;
    // The bytes are copied into a vector before decoding. If conversion fails, the error is
    // prefixed with the argument name.
    if (!extract_byte_vector(a[0], datagram)) return prefix_argument_error("datagram");
    // A rejected datagram raises the decoder error. A successful push returns None.
    auto result = use->decoder.push(datagram);
    if (!result) return raise_decoder_error(result.error());
    Py_RETURN_NONE;
}

const Signature pop_sig{"KavoDecoder", "pop", CallKind::Method, {{"num_samples", "builtins.int"}},
                        "typing.Tuple[typing.List[builtins.float], builtins.bool]"};

PyObject* decoder_pop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!parse_fastcall(pop_sig, args, nargs, kwnames, a)) return nullptr;
    Use<PyDecoder> use(self, Access::Exclusive);
    if (!use) return nullptr;
    std::uint64_t count = 0;
    // The count is read only after exclusive use has been taken, the same order that push follows.
    if (!arg_unsigned(a[0], "num_samples", count)) return nullptr;
    // One call returns at most a minute of audio at the decoder's rate (48 kHz for lower rates) and channel
    // count: a larger request is refused before anything is allocated or decoded, so pop(2**31) is an error
    // rather than gigabytes of samples and a list of floats many times that size.
    const std::uint64_t channels = use->decoder.stereo() ? 2 : 1;
    // A rate of 16000 mono is raised to 48000, giving a limit of 60 × 48000 × 1 = 2,880,000. A
    // rate of 96000 stereo gives 60 × 96000 × 2 = 11,520,000.
    const std::uint64_t limit =
        kMaxPopSeconds * std::max<std::uint64_t>(use->decoder.sample_rate(), 48000) * channels;
    if (count > limit) {
        return raise_decoder_error(uxo::audio::DecoderError{
            "cannot return " + std::to_string(count) + " samples in one call; at most " + std::to_string(limit) +
            " (" + std::to_string(kMaxPopSeconds) + " s of audio)"});
    }
    // The buffer is made before any decoding, so a count too large to allocate changes nothing.
    std::vector<float> output;
    try {
        // A count whose byte size would exceed PY_SSIZE_T_MAX is turned into bad_alloc. Both
        // bad_alloc and length_error thrown by assign become a Python MemoryError.
        if (count > static_cast<std::uint64_t>(PY_SSIZE_T_MAX) / sizeof(float)) throw std::bad_alloc();
        output.assign(static_cast<std::size_t>(count), 0.0f);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::length_error&) {
        return PyErr_NoMemory();
    }
    // The decoder writes into the buffer already sized to the requested count.
    auto result = use->decoder.pop(output);
    if (!result) return raise_decoder_error(result.error());
    PyObject* list = to_py_float_list(output);
    if (list == nullptr) return nullptr;
    // The "N" format steals the references to both the list and the bool, so the tuple takes
    // ownership without an extra increment.
    return Py_BuildValue("(NN)", list, to_py(result->is_silent));
}

// This property returns a pipeline object built from the decoder's pipeline, read under read_with.
PyObject* get_pipeline(PyObject* self, void*) {
    return read_with<PyDecoder>(self, [](PyDecoder& d) { return make_pipeline(d.decoder.pipeline()); });
}
PyObject* get_media_id(PyObject* self, void*) {
    return read_with<PyDecoder>(self, [](PyDecoder& d) { return to_py_u64(d.decoder.media_id()); });
}
PyObject* get_sample_rate(PyObject* self, void*) {
    return read_with<PyDecoder>(self, [](PyDecoder& d) { return to_py_u64(d.decoder.sample_rate()); });
}
PyObject* get_stereo(PyObject* self, void*) {
    return read_with<PyDecoder>(self, [](PyDecoder& d) { return to_py(d.decoder.stereo()); });
}
// is_silent is the negation of the decoder's talking state.
PyObject* get_is_silent(PyObject* self, void*) {
    return read_with<PyDecoder>(self, [](PyDecoder& d) { return to_py(!d.decoder.talking()); });
}
PyObject* get_buffered_packets(PyObject* self, void*) {
    return read_with<PyDecoder>(self, [](PyDecoder& d) { return to_py_u64(d.decoder.packets_buffered()); });
}
PyObject* get_jitter_stats(PyObject* self, void*) {
    return read_with<PyDecoder>(self, [](PyDecoder& d) -> PyObject* {
        return make_jitter_stats(d.decoder.jitter_stats());
    });
}

}  // namespace

// Builds the class once and returns the cached type from ClassSlot on every later call.
PyTypeObject* decoder_type() {
    if (ClassSlot<PyDecoder>::type != nullptr) return ClassSlot<PyDecoder>::type;
    ClassSpec spec{"KavoDecoder",
                   "KAVO audio decoder for decoding Opus packets into audio samples.\n\n"
                   "The decoder handles jitter buffering, Opus decoding, audio processing pipeline,\n"
                   "and resampling to the desired output format.\n\n"
                   "Create a new decoder with the given configuration.\n\n"
                   "Example:\n"
                   "    config = KavoAudioDecoderConfig(media_id=1, sample_rate=48000)\n"
                   "    decoder = KavoDecoder(config)\n"
                   "    decoder.push(packet_bytes)       # for every datagram received\n"
                   "    samples, is_silent = decoder.pop(960)  # every 20 ms\n",
                   &decoder_new_sig, &decoder_new};
    // Every property has a null setter, so all of them are read-only from Python.
    spec.properties = {
        {"pipeline", &get_pipeline, nullptr, "KavoPipeline",
         "Get a reference to the audio processing pipeline.\n\n"
         "The pipeline is where voice activity detection and audio processing effects are added to the decoder's "
         "output."},
        {"media_id", &get_media_id, nullptr, "builtins.int", "Get the media ID this decoder handles."},
        {"sample_rate", &get_sample_rate, nullptr, "builtins.int", "Get the configured output sample rate."},
        {"stereo", &get_stereo, nullptr, "builtins.bool", "Get whether the decoder outputs stereo."},
        {"is_silent", &get_is_silent, nullptr, "builtins.bool",
         "Returns whether the decoder is currently outputting silence."},
        {"buffered_packets", &get_buffered_packets, nullptr, "builtins.int",
         "Get the number of packets currently buffered."},
        {"jitter_stats", &get_jitter_stats, nullptr, "KavoJitterStats", "Get jitter buffer statistics."},
    };
    spec.methods = {
        {&push_sig, &decoder_push,
         "Push an incoming datagram into the decoder.\n\n"
         "Args:\n    datagram: Raw packet bytes received from the network"},
        {&pop_sig, &decoder_pop,
         "Pop decoded audio samples from the decoder.\n\n"
         "Args:\n    num_samples: Number of samples to decode. For stereo, this is the\n"
         "        total number of samples (frames * 2).\n\n"
         "Returns:\n    A tuple of (samples, is_silent) where:\n"
         "    - samples: List of f32 samples in range [-1, 1]\n"
         "    - is_silent: Whether the output is silence"},
    };
    // thread_bound ties each instance to the thread that created it. Per the comment in
    // decoder_push, Use checks the thread first and then takes exclusive access.
    return build_class_for<PyDecoder>(std::move(spec), /*thread_bound=*/true);
}

}  // namespace kavo_voice
