// Audio through the whole engine: a 1 kHz tone at 44.1 kHz mono goes through AudioEncoder, voice datagrams and
// AudioDecoder at the real-time pace (one 20 ms step at a time) and must come back at the same pitch and level.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "uxo/audio/decoder.h"
#include "uxo/audio/encoder.h"

namespace {

using uxo::audio::AudioDecoder;
using uxo::audio::AudioDecoderConfig;
using uxo::audio::AudioEncoder;
using uxo::audio::AudioEncoderConfig;

constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kRate = 44100;
constexpr size_t kStep = kRate / 50;  // 20 ms

struct Trip {
    std::vector<float> out;
    std::vector<bool> step_silent;
    uxo::audio::JitterStats stats;
};

// Pushes `in` 20 ms at a time, sends every datagram (unless `drop` says it is lost) and pops 20 ms per step.
Trip round_trip(const std::vector<float>& in, double loss, uint32_t seed) {
    AudioEncoderConfig ec;
    ec.sample_rate = kRate;
    ec.stereo = false;
    ec.bitrate_bps = 32000;
    auto enc = AudioEncoder::create(ec);
    EXPECT_TRUE(enc.ok());
    AudioDecoderConfig dc;
    dc.sample_rate = kRate;
    dc.stereo = false;
    dc.media_id = 1;
    dc.base_jitter_packets = 2;
    AudioDecoder dec(dc);

    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uni(0, 1);
    std::vector<uint16_t> ids{1};
    Trip t;
    std::vector<float> step(kStep);
    for (size_t pos = 0; pos < in.size(); pos += kStep) {
        EXPECT_TRUE(enc->push(std::span(in).subspan(pos, std::min(kStep, in.size() - pos))).ok());
        while (true) {
            auto r = enc->pop(ids);
            EXPECT_TRUE(r.ok());
            if (!r.ok() || !r->has_value()) break;
            if (uni(rng) < loss) continue;
            EXPECT_TRUE(dec.push((*r)->bytes).ok());
        }
        auto p = dec.pop(step);
        EXPECT_TRUE(p.ok());
        t.out.insert(t.out.end(), step.begin(), step.end());
        t.step_silent.push_back(p.ok() && p->is_silent);
    }
    t.stats = dec.jitter_stats();
    return t;
}

std::vector<float> tone_with_onset(size_t silent, size_t total, double freq, float amp) {
    std::vector<float> v(total, 0.0f);
    for (size_t i = silent; i < total; ++i) {
        v[i] = amp * static_cast<float>(std::sin(2 * kPi * freq * static_cast<double>(i - silent) / kRate));
    }
    return v;
}

// Frequency of the strongest component between lo and hi Hz (Hann-windowed DFT, 0.1 Hz grid).
double dominant_frequency(std::span<const float> x, double lo, double hi) {
    const size_t n = x.size();
    std::vector<double> w(n);
    for (size_t i = 0; i < n; ++i) w[i] = x[i] * (0.5 - 0.5 * std::cos(2 * kPi * static_cast<double>(i) / (n - 1)));
    double best_f = lo, best = -1;
    for (double f = lo; f <= hi; f += 0.1) {
        double re = 0, im = 0;
        const double dphi = 2 * kPi * f / kRate;
        for (size_t i = 0; i < n; ++i) {
            re += w[i] * std::cos(dphi * static_cast<double>(i));
            im -= w[i] * std::sin(dphi * static_cast<double>(i));
        }
        double mag = re * re + im * im;
        if (mag > best) {
            best = mag;
            best_f = f;
        }
    }
    return best_f;
}

double rms(std::span<const float> v) {
    double s = 0;
    for (float x : v) s += static_cast<double>(x) * x;
    return std::sqrt(s / static_cast<double>(v.size()));
}

size_t onset(std::span<const float> v, float threshold) {
    for (size_t i = 0; i < v.size(); ++i) {
        if (std::fabs(v[i]) > threshold) return i;
    }
    return v.size();
}

TEST(CodecRoundTrip, ToneKeepsPitchAndLevel) {
    const float amp = 0.5f;
    // The tone starts at once: after a lead of digital silence libopus itself (called directly, at 32 kb/s)
    // returns a pure tone 1 to 4 dB too loud, which would hide what this test is after.
    auto in = tone_with_onset(0, 3 * kRate, 1000.0, amp);
    Trip t = round_trip(in, 0.0, 1);
    ASSERT_EQ(t.out.size(), in.size());
    EXPECT_EQ(t.stats.packets_lost, 0u);

    // Delay: onset of the output against the onset of the input.
    size_t in_onset = onset(in, amp * 0.5f);
    size_t out_onset = onset(t.out, amp * 0.5f);
    ASSERT_LT(out_onset, t.out.size());
    double delay_ms = 1000.0 * static_cast<double>(out_onset - in_onset) / kRate;
    std::printf("[ roundtrip ] delay %.1f ms (jitter buffer 40 ms + codec and resamplers)\n", delay_ms);
    EXPECT_GT(delay_ms, 40.0);
    EXPECT_LT(delay_ms, 80.0);

    // Pitch and level over one second of steady output.
    std::span<const float> steady = std::span(t.out).subspan(kRate, kRate);
    double f = dominant_frequency(steady, 950, 1050);
    std::printf("[ roundtrip ] dominant frequency %.1f Hz\n", f);
    EXPECT_NEAR(f, 1000.0, 5.0);
    double level_db = 20 * std::log10(rms(steady) / rms(std::span(in).subspan(kRate, kRate)));
    std::printf("[ roundtrip ] level %+.2f dB\n", level_db);
    EXPECT_NEAR(level_db, 0.0, 1.0);
}

TEST(CodecRoundTrip, FivePercentLossKeepsOutputContinuous) {
    const float amp = 0.5f;
    auto in = tone_with_onset(0, 10 * kRate, 1000.0, amp);
    Trip t = round_trip(in, 0.05, 7);
    ASSERT_EQ(t.out.size(), in.size());
    std::printf("[ roundtrip ] 5%% loss: %u packets lost of %u sent\n", t.stats.packets_lost,
                t.stats.packets_lost + t.stats.packets_processed);
    EXPECT_GT(t.stats.packets_lost, 10u);
    EXPECT_LT(t.stats.packets_lost, 50u);
    // After the first packet has played, no step is silent and none falls to near silence.
    size_t first_voiced = 0;
    while (first_voiced < t.step_silent.size() && t.step_silent[first_voiced]) ++first_voiced;
    ASSERT_LT(first_voiced, 5u);
    double lowest = 1.0;
    for (size_t s = first_voiced + 1; s < t.step_silent.size(); ++s) {
        EXPECT_FALSE(t.step_silent[s]) << s;
        lowest = std::min(lowest, rms(std::span(t.out).subspan(s * kStep, kStep)));
    }
    // Concealed steps fade somewhat (tone level 0.354 RMS) but never drop out.
    std::printf("[ roundtrip ] 5%% loss: lowest step level %.3f RMS\n", lowest);
    EXPECT_GT(lowest, 0.02);
    for (float v : t.out) ASSERT_TRUE(std::isfinite(v));
}

}  // namespace
