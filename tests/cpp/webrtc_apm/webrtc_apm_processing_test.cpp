// What the module does to real audio, through the webrtc_apm_ interface: the echo of a speech recording played
// back and captured with a delay is cancelled, gain controller 2 brings a quiet recording up toward its target,
// noise suppression lowers stationary noise. Thresholds sit well below the measured figures (printed by each
// test) so that they hold across builds and machines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "webrtc_apm/webrtc_apm.h"

namespace {

struct HandleDeleter {
    void operator()(ApmHandle* h) const { webrtc_apm_destroy(h); }
};
using Handle = std::unique_ptr<ApmHandle, HandleDeleter>;

constexpr int32_t kRate = 48000;
constexpr size_t kChunk = kRate / 100;

// The speech recording the examples stream: 48 kHz mono 16-bit, as floats at full scale 1.0, cut to whole
// 10 ms chunks.
std::vector<float> speech() {
    std::ifstream in(std::string(KAVO_TEST_DATA_DIR) + "/vad_reference/input_48k_mono_s16le.raw", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        auto lo = static_cast<uint8_t>(bytes[2 * i]);
        auto hi = static_cast<uint8_t>(bytes[2 * i + 1]);
        out[i] = static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)))) / 32768.0f;
    }
    out.resize(out.size() / kChunk * kChunk);
    return out;
}

double energy(const std::vector<float>& v, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += static_cast<double>(v[i]) * v[i];
    return sum;
}

double rms_dbfs(const std::vector<float>& v, size_t from, size_t to) {
    return 10 * std::log10(energy(v, from, to) / static_cast<double>(to - from) + 1e-20);
}

// Runs capture (and, when given, render) through a handle chunk by chunk, the same signal on every channel;
// returns channel 0 of the processed capture.
std::vector<float> run(ApmHandle* h, uint32_t channels, const std::vector<float>& capture,
                       const std::vector<float>* render = nullptr) {
    std::vector<std::vector<float>> r(channels, std::vector<float>(kChunk)), c(channels, std::vector<float>(kChunk));
    std::vector<float*> rp, cp;
    for (uint32_t ch = 0; ch < channels; ++ch) {
        rp.push_back(r[ch].data());
        cp.push_back(c[ch].data());
    }
    std::vector<float> out(capture.size());
    for (size_t at = 0; at + kChunk <= capture.size(); at += kChunk) {
        for (uint32_t ch = 0; ch < channels; ++ch) {
            if (render) std::copy_n(render->begin() + static_cast<long>(at), kChunk, r[ch].begin());
            std::copy_n(capture.begin() + static_cast<long>(at), kChunk, c[ch].begin());
        }
        if (render) {
            EXPECT_EQ(webrtc_apm_process_reverse_stream(h, rp.data()), 0) << "render at " << at;
        }
        EXPECT_EQ(webrtc_apm_process_stream(h, cp.data()), 0) << "capture at " << at;
        std::copy(c[0].begin(), c[0].end(), out.begin() + static_cast<long>(at));
    }
    return out;
}

TEST(WebrtcApmProcessing, EchoOfASpeechRecordingIsCancelled) {
    // The recording is played (render) and comes back into the microphone 60 ms later through a small echo
    // path: a direct reflection at -8 dB and a second one 15 ms after it at -16 dB. From 7 s to 9 s the near end
    // talks too (another stretch of the recording at -6 dB). Two figures: the echo energy removed where only
    // echo is captured (from 4 s on, outside the near end's talk and the half second after it), and how much of
    // the near end's energy comes through while both talk (a canceller that mutes the microphone would remove
    // all echo and all of the near end).
    const std::vector<float> render = speech();
    ASSERT_GT(render.size(), 11u * kRate);
    const size_t d1 = kRate * 60 / 1000, d2 = kRate * 75 / 1000;
    const size_t talk_from = 7 * kRate, talk_to = 9 * kRate, near_offset = 3 * kRate;
    std::vector<float> near(render.size(), 0.0f), capture(render.size(), 0.0f);
    for (size_t i = talk_from; i < talk_to; ++i) near[i] = 0.5f * render[i - near_offset];
    for (size_t i = d2; i < render.size(); ++i) capture[i] = 0.4f * render[i - d1] + 0.16f * render[i - d2] + near[i];
    auto echo_only = [&](size_t i) { return i >= 4 * kRate && (i < talk_from || i >= talk_to + kRate / 2); };

    for (uint32_t channels : {1u, 2u}) {
        // The echo canceller 3 built from the record, as the effect builds it.
        Aec3Config aec3;
        ApmConfig config;
        webrtc_apm_init_config(&aec3, &config);
        config.echo_canceller.enabled = true;
        Handle h(webrtc_apm_create(channels, kRate, &aec3, &config));
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(webrtc_apm_set_stream_delay(h.get(), 60), 0);
        const std::vector<float> out = run(h.get(), channels, capture, &render);
        double echo_in = 0, echo_out = 0;
        for (size_t i = 0; i < out.size(); ++i) {
            if (!echo_only(i)) continue;
            echo_in += static_cast<double>(capture[i]) * capture[i];
            echo_out += static_cast<double>(out[i]) * out[i];
        }
        const double removed_db = 10 * std::log10(echo_in / (echo_out + 1e-20));
        const double near_kept_db =
            10 * std::log10(energy(out, talk_from, talk_to) / energy(near, talk_from, talk_to));
        std::cout << channels << " channel(s): echo removed " << removed_db << " dB, near end while both talk "
                  << near_kept_db << " dB\n";
        RecordProperty("echo_removed_db_" + std::to_string(channels), std::to_string(removed_db));
        RecordProperty("near_end_kept_db_" + std::to_string(channels), std::to_string(near_kept_db));
        EXPECT_GT(removed_db, 20.0) << channels << " channel(s)";
    }
}

TEST(WebrtcApmProcessing, GainController2RaisesAQuietRecording) {
    // The recording 30 dB down: the adaptive digital stage raises it by many dB and keeps it below full scale.
    std::vector<float> quiet = speech();
    for (float& v : quiet) v *= 0.0316f;
    ApmConfig config;
    webrtc_apm_init_config(nullptr, &config);
    config.gain_controller2.enabled = true;
    config.gain_controller2.adaptive_digital.enabled = true;
    Handle h(webrtc_apm_create(1, kRate, nullptr, &config));
    ASSERT_NE(h, nullptr);
    const std::vector<float> out = run(h.get(), 1, quiet);
    const size_t from = quiet.size() / 2;
    const double in_db = rms_dbfs(quiet, from, quiet.size());
    const double out_db = rms_dbfs(out, from, out.size());
    float peak = 0;
    for (size_t i = from; i < out.size(); ++i) peak = std::max(peak, std::fabs(out[i]));
    std::cout << "gain controller 2: in " << in_db << " dBFS, out " << out_db << " dBFS, peak " << peak << "\n";
    RecordProperty("gain_raised_db", std::to_string(out_db - in_db));
    EXPECT_GT(out_db - in_db, 8.0);
    EXPECT_LE(peak, 1.0f);
}

TEST(WebrtcApmProcessing, NoiseSuppressionLowersStationaryNoise) {
    // White noise at about -30 dBFS for 4 s; each level removes a good part of it once settled (last 2 s), and a
    // higher level removes at least as much as "low".
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 0.03f);
    std::vector<float> in(4 * kRate);
    for (float& v : in) v = noise(rng);
    const size_t from = in.size() / 2;
    double low_db = 0;
    for (int32_t level = 0; level <= 3; ++level) {
        ApmConfig config;
        webrtc_apm_init_config(nullptr, &config);
        config.noise_suppression.enabled = true;
        config.noise_suppression.level = level;
        Handle h(webrtc_apm_create(1, kRate, nullptr, &config));
        ASSERT_NE(h, nullptr);
        const std::vector<float> out = run(h.get(), 1, in);
        const double removed_db = rms_dbfs(in, from, in.size()) - rms_dbfs(out, from, out.size());
        std::cout << "noise suppression level " << level << ": " << removed_db << " dB removed\n";
        EXPECT_GT(removed_db, 3.0) << "level " << level;
        if (level == 0) low_db = removed_db;
        EXPECT_GE(removed_db, low_db - 0.5) << "level " << level;
    }
}

}  // namespace
