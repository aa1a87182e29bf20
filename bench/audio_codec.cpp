// Encoding and decoding 60 s of 48 kHz (and 44.1 kHz) stereo speech-like audio through AudioEncoder and
// AudioDecoder (empty pipelines), next to calling libopus (and libsamplerate) directly with the same settings on
// the same audio, in the same run. Prints the time of each path (best of several runs), our overhead as a ratio
// and the heap allocations per 20 ms Block in steady state.
#include <opus/opus.h>
#include <samplerate.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string_view>
#include <vector>

#include "uxo/audio/decoder.h"
#include "uxo/audio/encoder.h"

// Counts every heap allocation of the process.
static std::atomic<uint64_t> g_allocations{0};
// Replaces the global allocator so every heap allocation increments the counter. A size of 0 is
// raised to 1 because malloc(0) may return null, which would otherwise be taken as failure and
// throw.
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// Both delete forms free with std::free, matching the malloc in operator new.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace uxo::audio;
using Clock = std::chrono::steady_clock;

constexpr int kSeconds = 60;
constexpr int kRuns = 5;
constexpr uint32_t kBitrate = 64000;
// Expected packet loss in percent, given to both encoders.
constexpr uint8_t kLoss = 15;

// Voiced speech-like signal: harmonics of a gliding pitch, syllable-rate envelope, a little noise; the two
// channels differ slightly.
std::vector<float> speech_like(uint32_t rate, int seconds) {
    std::mt19937 rng(42);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    // At 48 kHz and 60 s this gives 2,880,000 frames, so 5,760,000 interleaved floats.
    const size_t frames = static_cast<size_t>(rate) * seconds;
    std::vector<float> out(frames * 2);
    double phase = 0;
    for (size_t i = 0; i < frames; ++i) {
        double t = static_cast<double>(i) / rate;
        // The pitch glides between 80 and 200 Hz at 0.7 Hz. Accumulating the phase keeps each
        // harmonic continuous while f0 changes.
        double f0 = 140 + 60 * std::sin(2 * M_PI * 0.7 * t);
        phase += 2 * M_PI * f0 / rate;
        // A half-wave rectified 4 Hz sine, so half of every 250 ms cycle is silent, scaled by a
        // slow factor between 0.2 and 1.0.
        double env = std::max(0.0, std::sin(2 * M_PI * 4 * t)) * (0.6 + 0.4 * std::sin(2 * M_PI * 0.13 * t));
        double v = 0;
        // Twelve harmonics falling as 1/h, with the 3rd and 7th raised by 1.8.
        for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h * (h == 3 || h == 7 ? 1.8 : 1.0);
        float s = static_cast<float>(0.25 * env * v);
        out[2 * i] = s + noise(rng);
        out[2 * i + 1] = 0.9f * s + noise(rng);
    }
    return out;
}

::OpusEncoder* direct_encoder() {
    int err = 0;
    ::OpusEncoder* e = opus_encoder_create(48000, 2, OPUS_APPLICATION_VOIP, &err);
    // In-band FEC on, VBR off (so constant bitrate), the loss estimate, bitrate and voice signal
    // type are set once on the direct encoder.
    opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(e, OPUS_SET_VBR(0));
    opus_encoder_ctl(e, OPUS_SET_VBR_CONSTRAINT(0));
    opus_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(kLoss));
    opus_encoder_ctl(e, OPUS_SET_BITRATE(kBitrate));
    opus_encoder_ctl(e, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    return e;
}

AudioEncoder our_encoder(uint32_t rate, size_t channels = 2) {
    AudioEncoderConfig c;
    c.sample_rate = rate;
    c.stereo = channels == 2;
    c.bitrate_bps = kBitrate;
    c.packet_loss_perc = kLoss;
    c.application_voip = true;
    auto e = AudioEncoder::create(c);
    // Aborts rather than timing a run without an encoder.
    if (!e) std::abort();
    return std::move(*e);
}

struct Measure {
    // Starts far above any real time, so the first run always replaces it.
    double seconds = 1e30;
    double allocs_per_block = 0;
};

template <class F>
Measure best_of(F&& run, int runs = kRuns) {
    Measure m;
    for (int r = 0; r < runs; ++r) {
        auto t0 = Clock::now();
        double a = run();
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (s < m.seconds) m.seconds = s;
        // The allocation figure comes from the last run, not from the fastest one.
        m.allocs_per_block = a;
    }
    return m;
}

// --- encoding -------------------------------------------------------------------------------------------

// Ours: push 20 ms at the caller's rate, pop every datagram. Returns allocations per Block over the second
// half (steady state).
double encode_ours(uint32_t rate, const std::vector<float>& audio, std::vector<std::vector<uint8_t>>* out,
                   size_t channels = 2) {
    AudioEncoder enc = our_encoder(rate, channels);
    // 20 ms of interleaved samples at the caller's rate: 48000 / 50 * 2 = 1920, and 44100 / 50 * 2
    // = 1764.
    const size_t step = rate / 50 * channels;
    const std::vector<uint16_t> ids{1};
    size_t blocks = 0, half_blocks = 0;
    uint64_t half_allocs = 0;
    for (size_t pos = 0; pos + step <= audio.size(); pos += step) {
        // Snapshots the allocation count when pos reaches the middle rounded down to a whole step.
        // At 48 kHz: 5,760,000 / 2 / 1920 * 1920 = 2,880,000, the start of block 1500 of 3000.
        if (pos == audio.size() / 2 / step * step) {
            half_allocs = g_allocations.load();
            half_blocks = blocks;
        }
        (void)enc.push(std::span(audio).subspan(pos, step));
        // Drains every datagram that is ready after each push; stops on an error or an empty
        // result.
        while (true) {
            auto r = enc.pop(ids);
            if (!r.ok() || !r->has_value()) break;
            ++blocks;
            if (out) out->push_back(std::move((*r)->bytes));
        }
    }
    // Allocations since the midpoint divided by the datagrams popped since then.
    return static_cast<double>(g_allocations.load() - half_allocs) / static_cast<double>(blocks - half_blocks);
}

// Direct: libsamplerate (when not 48 kHz) into 960-frame buffers, then libopus.
double encode_direct(uint32_t rate, const std::vector<float>& audio, std::vector<std::vector<uint8_t>>* out) {
    ::OpusEncoder* enc = direct_encoder();
    SRC_STATE* src = nullptr;
    if (rate != 48000) {
        int err = 0;
        src = src_new(SRC_SINC_MEDIUM_QUALITY, 2, &err);
    }
    // Input moves in 20 ms steps at the caller's rate; block collects 960 stereo frames, 20 ms at
    // 48 kHz, for one Opus packet.
    const size_t step = rate / 50 * 2;
    std::vector<float> block(1920);
    size_t fill = 0;
    unsigned char packet[1270];
    for (size_t pos = 0; pos + step <= audio.size(); pos += step) {
        const float* in = audio.data() + pos;
        size_t left = step;
        while (left > 0) {
            size_t used, made;
            if (src) {
                // No more input per call than the output room takes: the sinc converter drops buffered input
                // when it is handed much more.
                SRC_DATA d{};
                d.data_in = in;
                d.output_frames = static_cast<long>((1920 - fill) / 2);
                d.src_ratio = 48000.0 / rate;
                // Input is capped at ceil(output room / ratio) + 1 frames. At 44.1 kHz with an
                // empty block: room 960 frames, ratio about 1.0884, 960 / 1.0884 gives 882, so
                // min(882, 883) = 882 frames, the whole step.
                d.input_frames = std::min(static_cast<long>(left / 2),
                                          static_cast<long>(std::ceil(d.output_frames / d.src_ratio)) + 1);
                d.data_out = block.data() + fill;
                src_process(src, &d);
                used = static_cast<size_t>(d.input_frames_used) * 2;
                made = static_cast<size_t>(d.output_frames_gen) * 2;
            } else {
                // At 48 kHz each step is exactly 1920 samples, so one copy fills one block.
                used = made = std::min(left, 1920 - fill);
                std::copy(in, in + used, block.data() + fill);
            }
            in += used;
            left -= used;
            fill += made;
            // A full block is encoded into one packet of at most 1270 bytes, and filling starts
            // over.
            if (fill == 1920) {
                int n = opus_encode_float(enc, block.data(), 960, packet, sizeof packet);
                if (out) out->emplace_back(packet, packet + n);
                fill = 0;
            } else if (used == 0 && made == 0) {
                break;
            }
        }
    }
    if (src) src_delete(src);
    opus_encoder_destroy(enc);
    // Allocations are not counted on this path, so 0 is reported.
    return 0;
}

// --- decoding -------------------------------------------------------------------------------------------

// Ours: one datagram in and 20 ms out per step, as a player would.
double decode_ours(uint32_t rate, const std::vector<std::vector<uint8_t>>& datagrams, size_t channels = 2) {
    AudioDecoderConfig c;
    c.sample_rate = rate;
    c.stereo = channels == 2;
    c.media_id = 1;
    c.base_jitter_packets = 2;
    AudioDecoder dec(c);
    // Room for 20 ms at the caller's rate, one pop per pushed datagram.
    std::vector<float> out(rate / 50 * channels);
    uint64_t half_allocs = 0;
    const size_t half = datagrams.size() / 2;
    for (size_t i = 0; i < datagrams.size(); ++i) {
        // Allocations are counted over the second half of the datagrams only, as in encode_ours.
        if (i == half) half_allocs = g_allocations.load();
        (void)dec.push(datagrams[i]);
        (void)dec.pop(out);
    }
    return static_cast<double>(g_allocations.load() - half_allocs) / static_cast<double>(datagrams.size() - half);
}

double decode_direct(uint32_t rate, const std::vector<std::vector<uint8_t>>& packets) {
    int err = 0;
    ::OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
    SRC_STATE* src = rate != 48000 ? src_new(SRC_SINC_MEDIUM_QUALITY, 2, &err) : nullptr;
    std::vector<float> block(1920);
    // 64 samples of slack above 20 ms: at 44.1 kHz, 1764 + 64 = 1828 floats, 914 frames of output
    // room.
    std::vector<float> out(rate / 50 * 2 + 64);
    for (const auto& p : packets) {
        // Decodes one packet into at most 960 frames; the last argument 0 decodes the packet
        // itself rather than its FEC data.
        int n = opus_decode_float(dec, p.data(), static_cast<opus_int32>(p.size()), block.data(), 960, 0);
        if (n < 0) std::abort();
        if (src) {
            SRC_DATA d{};
            d.data_in = block.data();
            d.input_frames = 960;
            d.data_out = out.data();
            d.output_frames = static_cast<long>(out.size() / 2);
            // The inverse of the encoding ratio, from 48 kHz back to the caller's rate.
            d.src_ratio = rate / 48000.0;
            src_process(src, &d);
        }
    }
    if (src) src_delete(src);
    opus_decoder_destroy(dec);
    return 0;
}

void report(const char* what, const Measure& ours, const Measure& direct, size_t blocks) {
    // For 110 ms ours against 100 ms direct this prints ratio 1.100 (+10.0%); microseconds per
    // block use our time over the datagram count.
    std::printf("%-26s ours %8.1f ms  direct %8.1f ms  ratio %.3f (%+.1f%%)  %.1f us/block  allocs/block %.2f\n",
                what, ours.seconds * 1e3, direct.seconds * 1e3, ours.seconds / direct.seconds,
                (ours.seconds / direct.seconds - 1) * 100, ours.seconds * 1e6 / static_cast<double>(blocks),
                ours.allocs_per_block);
}

}  // namespace

// Engine only, on audio from a file (32-bit float, interleaved): the reference for bench/python_push_pop.py,
// which runs this in the same session on the same audio. Prints microseconds per Block for both paths.
int engine_only(uint32_t rate, size_t channels, const char* path, int runs) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return 2;
    std::vector<float> audio;
    float buf[4096];
    size_t n;
    while ((n = std::fread(buf, sizeof(float), 4096, f)) > 0) audio.insert(audio.end(), buf, buf + n);
    std::fclose(f);
    std::vector<std::vector<uint8_t>> datagrams;
    // An untimed pass that produces the datagrams decoded below.
    encode_ours(rate, audio, &datagrams, channels);
    Measure enc = best_of([&] { return encode_ours(rate, audio, nullptr, channels); }, runs);
    Measure dec = best_of([&] { return decode_ours(rate, datagrams, channels); }, runs);
    const auto blocks = static_cast<double>(datagrams.size());
    std::printf("blocks %zu encode_us_per_block %.3f decode_us_per_block %.3f encode_allocs %.2f decode_allocs %.2f\n",
                datagrams.size(), enc.seconds * 1e6 / blocks, dec.seconds * 1e6 / blocks, enc.allocs_per_block,
                dec.allocs_per_block);
    return 0;
}

int main(int argc, char** argv) {
    // --engine RATE CHANNELS FILE [RUNS]
    if ((argc == 5 || argc == 6) && std::string_view(argv[1]) == "--engine") {
        // Arguments are RATE, CHANNELS, FILE and optionally RUNS, with at least one run.
        return engine_only(static_cast<uint32_t>(std::atoi(argv[2])), static_cast<size_t>(std::atoi(argv[3])),
                           argv[4], argc == 6 ? std::max(1, std::atoi(argv[5])) : kRuns);
    }
    // Optional: --runs N (default 5), --rate HZ (only that rate).
    int runs = kRuns;
    uint32_t only_rate = 0;
    // Options are read in pairs; an unknown pair or a lone trailing argument is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view opt(argv[i]);
        if (opt == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
        if (opt == "--rate") only_rate = static_cast<uint32_t>(std::atoi(argv[i + 1]));
    }
    std::printf("%d s of stereo speech-like audio, %u b/s, FEC on, best of %d alternating runs\n", kSeconds,
                kBitrate, runs);
    for (uint32_t rate : {48000u, 44100u}) {
        if (only_rate != 0 && rate != only_rate) continue;
        auto audio = speech_like(rate, kSeconds);
        std::vector<std::vector<uint8_t>> datagrams, packets;
        // One untimed encode per path supplies the packets that the decode runs use.
        encode_ours(rate, audio, &datagrams);
        encode_direct(rate, audio, &packets);
        if (datagrams.size() != packets.size()) {
            std::printf("warning: %zu datagrams but %zu direct packets\n", datagrams.size(), packets.size());
        }

        // Alternate the two paths run by run, so that both see the same machine state; keep the best of each.
        Measure enc_ours, enc_direct, dec_ours, dec_direct;
        // Replaces the whole Measure, so here the allocation figure comes from the fastest run.
        auto keep = [](Measure& best, Measure m) {
            if (m.seconds < best.seconds) best = m;
        };
        for (int r = 0; r < runs; ++r) {
            // best_of with one run times a single call; keep then picks the best across the
            // alternating rounds.
            keep(enc_ours, best_of([&] { return encode_ours(rate, audio, nullptr); }, 1));
            keep(enc_direct, best_of([&] { return encode_direct(rate, audio, nullptr); }, 1));
        }
        for (int r = 0; r < runs; ++r) {
            keep(dec_ours, best_of([&] { return decode_ours(rate, datagrams); }, 1));
            keep(dec_direct, best_of([&] { return decode_direct(rate, packets); }, 1));
        }
        char label[64];
        std::snprintf(label, sizeof label, "encode %u Hz", rate);
        // Per-block times are divided by our datagram count for both paths.
        report(label, enc_ours, enc_direct, datagrams.size());
        std::snprintf(label, sizeof label, "decode %u Hz", rate);
        report(label, dec_ours, dec_direct, datagrams.size());
    }
    return 0;
}
