/*
 * Wraps uxo::audio::AudioDecoder for Python as KavoDecoder, with KavoAudioDecoderConfig as its
 * editable construction record and KavoJitterStats as a read-only snapshot of its jitter-buffer
 * counters. A decoder is built by copying a config's fields into the engine's AudioDecoderConfig.
 * After that, received datagrams go in through push and decoded float samples come out through
 * pop, which the class docstring pairs as one push per datagram and a pop of 960 samples every 20
 * ms. Engine failures become KavoError carrying the engine's message, and oversized sample counts
 * become MemoryError. Each *_type function builds its class on its first call and later returns
 * the type held in ClassSlot.
 */
#include "kavo_voice/decoder.h"

#include <new>
#include <stdexcept>
#include <vector>

#include "kavo_voice/binding/convert.h"
#include "kavo_voice/binding/property.h"
#include "kavo_voice/binding/type_builder.h"
#include "kavo_voice/error.h"
#include "kavo_voice/pipeline.h"
#include "uxo/audio/decoder.h"

namespace kavo_voice {

using namespace binding;

namespace {

// Mutable record behind KavoAudioDecoderConfig. Its defaults for sample_rate, stereo and
// base_jitter_packets repeat the defaults written in config_new_sig, so a change must be made in
// both places. media_id has no signature default, so its zero here never reaches a built object.
struct PyDecoderConfig {
    // By the property's own description of 20 ms packets, the default of 2 means 40 ms of base
    // jitter.
    std::uint64_t base_jitter_packets = 2;
    std::uint32_t sample_rate = 48000;
    std::uint16_t media_id = 0;
    bool stereo = false;
};

// Holds the engine decoder by value; push, pop and every getter reach the engine through this
// member.
struct PyDecoder {
    uxo::audio::AudioDecoder decoder;
};

// A copy of the decoder's counters taken when jitter_stats was read. No setter is registered for
// it, so it keeps those values even after later pushes.
struct PyJitterStats {
    uxo::audio::JitterStats stats;
};

// Only the engine error's message text reaches Python, as a KavoError.
PyObject* raise_decoder_error(const uxo::audio::DecoderError& error) { return raise_kavo_error(error.message()); }

// ---------------------------------------------------------------------------------------------------------
// KavoAudioDecoderConfig

const Signature config_new_sig{"KavoAudioDecoderConfig", "KavoAudioDecoderConfig", CallKind::Constructor,
                               {{"media_id", "builtins.int"},
                                {"sample_rate", "builtins.int", "48000"},
                                {"stereo", "builtins.bool", "False"},
                                {"base_jitter_packets", "builtins.int", "2"}},
                               "KavoAudioDecoderConfig"};

// a[i] is null for an omitted optional parameter, which then keeps the record's default. Each
// value is read at the width of its field: uint16 for media_id, uint32 for sample_rate and uint64
// for base_jitter_packets.
PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[4];
    if (!parse_tuple(config_new_sig, args, kwargs, a)) return nullptr;
    PyDecoderConfig config;
    // Read without a null check, because the signature gives media_id no default.
    if (!arg_unsigned(a[0], "media_id", config.media_id)) return nullptr;
    if (a[1] != nullptr && !arg_unsigned(a[1], "sample_rate", config.sample_rate)) return nullptr;
    if (a[2] != nullptr && !arg_bool(a[2], "stereo", config.stereo)) return nullptr;
    if (a[3] != nullptr && !arg_unsigned(a[3], "base_jitter_packets", config.base_jitter_packets)) return nullptr;
    return wrap_into<PyDecoderConfig>(type, config);
}

// ---------------------------------------------------------------------------------------------------------
// KavoDecoder

const Signature decoder_new_sig{"KavoDecoder", "KavoDecoder", CallKind::Constructor,
                                {{"config", "KavoAudioDecoderConfig"}}, "KavoDecoder"};

// Copies the config's fields into the engine's AudioDecoderConfig, so editing the config object
// afterwards does not change a decoder that is already built.
PyObject* decoder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[1];
    if (!parse_tuple(decoder_new_sig, args, kwargs, a)) return nullptr;
    // The type is checked before Use, so a wrong object is reported against the "config" argument.
    // Shared use is enough here because the fields are only read.
    if (!arg_instance<PyDecoderConfig>(a[0], "config")) return nullptr;
    uxo::audio::AudioDecoderConfig config;
    {
        // The block ends the shared use of the config before the engine decoder is constructed.
        Use<PyDecoderConfig> c(a[0], Access::Shared);
        if (!c) return nullptr;
        config.base_jitter_packets = c->base_jitter_packets;
        config.sample_rate = c->sample_rate;
        config.media_id = c->media_id;
        config.stereo = c->stereo;
    }
    // Any std::exception thrown while the engine decoder is constructed or wrapped becomes an
    // internal failure instead of leaving this C-called function.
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
    if (!extract_byte_vector(a[0], datagram)) return prefix_argument_error("datagram");
    // The whole datagram is handed to the engine as a byte vector. If the engine rejects it,
    // KavoError carries the engine's message and the call returns nothing.
    auto result = use->decoder.push(datagram);
    if (!result) return raise_decoder_error(result.error());
    Py_RETURN_NONE;
}

const Signature pop_sig{"KavoDecoder", "pop", CallKind::Method, {{"num_samples", "builtins.int"}},
                        "typing.Tuple[typing.List[builtins.float], builtins.bool]"};

// Decodes exactly num_samples values into a zero-filled buffer. For stereo the count is the total
// across both channels, so 960 stereo frames need num_samples 1920.
PyObject* decoder_pop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!parse_fastcall(pop_sig, args, nargs, kwnames, a)) return nullptr;
    Use<PyDecoder> use(self, Access::Exclusive);
    if (!use) return nullptr;
    std::uint64_t count = 0;
    // Converted after exclusive use is taken, the same order as push.
    if (!arg_unsigned(a[0], "num_samples", count)) return nullptr;
    // The buffer is made before any decoding, so a count too large to allocate changes nothing.
    std::vector<float> output;
    try {
        // Caps the count so its size in bytes fits Py_ssize_t. With a 64-bit Py_ssize_t the limit
        // is (2^63 − 1) / 4, about 2.3 × 10^18 samples, and anything larger is treated like an
        // allocation failure.
        if (count > static_cast<std::uint64_t>(PY_SSIZE_T_MAX) / sizeof(float)) throw std::bad_alloc();
        output.assign(static_cast<std::size_t>(count), 0.0f);
    } catch (const std::bad_alloc&) {
        // The explicit cap, a failed allocation and a length the vector cannot hold all become
        // MemoryError, and in each case the decoder has not been touched.
        return PyErr_NoMemory();
    } catch (const std::length_error&) {
        return PyErr_NoMemory();
    }
    // The engine fills output in place, and its result carries whether that output is silence.
    auto result = use->decoder.pop(output);
    if (!result) return raise_decoder_error(result.error());
    PyObject* list = to_py_float_list(output);
    if (list == nullptr) return nullptr;
    // "N" hands the new list and the bool to the tuple without adding references, so neither needs
    // its own DECREF afterwards.
    return Py_BuildValue("(NN)", list, to_py(result->is_silent));
}

// Each read builds a new KavoPipeline object from the decoder's pipeline through make_pipeline.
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
PyObject* get_is_silent(PyObject* self, void*) {
    // is_silent is the negation of the engine's talking(), so a decoder that is not talking
    // reports True.
    return read_with<PyDecoder>(self, [](PyDecoder& d) { return to_py(!d.decoder.talking()); });
}
PyObject* get_buffered_packets(PyObject* self, void*) {
    return read_with<PyDecoder>(self, [](PyDecoder& d) { return to_py_u64(d.decoder.packets_buffered()); });
}
PyObject* get_jitter_stats(PyObject* self, void*) {
    return read_with<PyDecoder>(self, [](PyDecoder& d) -> PyObject* {
        // The stats class must exist before an instance is wrapped. If building it fails, null is
        // returned with that error set.
        if (jitter_stats_type() == nullptr) return nullptr;
        return wrap<PyJitterStats>(PyJitterStats{d.decoder.jitter_stats()});
    });
}

// ---------------------------------------------------------------------------------------------------------
// KavoJitterStats

template <class U, U uxo::audio::JitterStats::*M>
PyObject* get_stat(PyObject* self, void*) {
    // One getter template serves every counter. M names the JitterStats member and U is its type:
    // uint64_t for packets_buffered and uint32_t for the others. Each is returned as a Python int.
    return read_with<PyJitterStats>(self, [](PyJitterStats& s) { return to_py_u64(s.stats.*M); });
}

// Lists all nine counters in the order their properties are registered, for example
// "KavoJitterStats(packets_buffered=3, packets_total=10, ...)".
PyObject* jitter_stats_repr(PyObject* self) {
    return read_with<PyJitterStats>(self, [](PyJitterStats& p) {
        const uxo::audio::JitterStats& s = p.stats;
        std::string text = "KavoJitterStats(packets_buffered=" + std::to_string(s.packets_buffered) +
                           ", packets_total=" + std::to_string(s.packets_total) +
                           ", packets_processed=" + std::to_string(s.packets_processed) +
                           ", packets_too_early=" + std::to_string(s.packets_too_early) +
                           ", packets_too_late=" + std::to_string(s.packets_too_late) +
                           ", packets_dropped=" + std::to_string(s.packets_dropped) +
                           ", packets_invalid=" + std::to_string(s.packets_invalid) +
                           ", packets_repeated=" + std::to_string(s.packets_repeated) +
                           ", packets_lost=" + std::to_string(s.packets_lost) + ")";
        return to_py_str(text);
    });
}

}  // namespace

PyTypeObject* decoder_config_type() {
    // Once ClassSlot holds the type, later calls return it without rebuilding.
    if (ClassSlot<PyDecoderConfig>::type != nullptr) return ClassSlot<PyDecoderConfig>::type;
    ClassSpec spec{"KavoAudioDecoderConfig", "Configuration for creating an KAVO audio decoder.", &config_new_sig,
                   &config_new};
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
    // Each property pairs a getter with a setter of the field's own width, so the config stays
    // editable after construction.
    return build_class_for<PyDecoderConfig>(std::move(spec));
}

PyTypeObject* jitter_stats_type() {
    if (ClassSlot<PyJitterStats>::type != nullptr) return ClassSlot<PyJitterStats>::type;
    using S = uxo::audio::JitterStats;
    // No constructor signature or function is given; instances here come from get_jitter_stats.
    // Every property has a null setter, so the counters cannot be assigned.
    ClassSpec spec{"KavoJitterStats", "Jitter buffer statistics.", nullptr};
    spec.properties = {
        {"packets_buffered", &get_stat<std::uint64_t, &S::packets_buffered>, nullptr, "builtins.int",
         "Packets currently buffered"},
        {"packets_total", &get_stat<std::uint32_t, &S::packets_total>, nullptr, "builtins.int", "Total packets seen"},
        {"packets_processed", &get_stat<std::uint32_t, &S::packets_processed>, nullptr, "builtins.int",
         "Packets successfully processed"},
        {"packets_too_early", &get_stat<std::uint32_t, &S::packets_too_early>, nullptr, "builtins.int",
         "Packets dropped (arrived too early)"},
        {"packets_too_late", &get_stat<std::uint32_t, &S::packets_too_late>, nullptr, "builtins.int",
         "Packets dropped (arrived too late)"},
        {"packets_dropped", &get_stat<std::uint32_t, &S::packets_dropped>, nullptr, "builtins.int",
         "Packets dropped due to buffer reset"},
        {"packets_invalid", &get_stat<std::uint32_t, &S::packets_invalid>, nullptr, "builtins.int", "Invalid packets"},
        {"packets_repeated", &get_stat<std::uint32_t, &S::packets_repeated>, nullptr, "builtins.int",
         "Duplicate packets"},
        {"packets_lost", &get_stat<std::uint32_t, &S::packets_lost>, nullptr, "builtins.int",
         "Lost packets (gaps in sequence)"},
    };
    // repr is the only extra slot, and the stub gets no extra lines.
    spec.extra_slots = {{Py_tp_repr, reinterpret_cast<void*>(&jitter_stats_repr)}};
    spec.stub_extra = {};
    return build_class_for<PyJitterStats>(std::move(spec));
}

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
    // Of this file's three classes, only KavoDecoder is built with thread_bound set to true.
    return build_class_for<PyDecoder>(std::move(spec), /*thread_bound=*/true);
}

}  // namespace kavo_voice
