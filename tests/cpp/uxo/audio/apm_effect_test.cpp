// The audio-processing effect: settings built from the configuration, noise suppression, high-pass filter,
// pass-through with everything off, the dump and the creation error texts.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "uxo/audio/apm.h"
#include "uxo/audio/pipeline.h"
#include "webrtc_apm/webrtc_apm.h"

namespace {

using uxo::audio::ApmEffect;
using uxo::audio::Block;
using uxo::audio::GainControllerVersion;
using uxo::audio::NoiseSuppressionLevel;
using uxo::audio::WebrtcApmConfig;

std::unique_ptr<ApmEffect> make(const WebrtcApmConfig& config) {
    auto created = ApmEffect::create(config);
    EXPECT_TRUE(created.ok());
    return std::move(created).value();
}

// Reads back the configuration the webrtc module actually holds, not the settings that were asked
// for.
ApmConfig module_config(ApmEffect& effect) {
    ApmConfig out;
    webrtc_apm_get_config(effect.processor().handle(), &out);
    return out;
}

// Runs `blocks` Blocks of a stereo signal (same on both channels) through the effect; returns the output RMS
// over the last `measured` Blocks, and the input RMS over the same span in *input_rms.
template <class Signal>
double run(ApmEffect& effect, size_t blocks, size_t measured, Signal signal, double* input_rms) {
    // Each Block holds 960 interleaved stereo frames, which is 1920 floats, 20 ms at the 48 kHz
    // the signals assume. measured must be at least 1, or count stays 0 and both RMS values divide
    // by it.
    double in_sum = 0, out_sum = 0;
    size_t n = 0, count = 0;
    for (size_t b = 0; b < blocks; ++b) {
        Block block;
        // n keeps counting across blocks, so the signal has no break at block edges.
        for (size_t i = 0; i < 960; ++i, ++n) {
            float v = signal(n);
            block.samples()[2 * i] = block.samples()[2 * i + 1] = v;
        }
        // Block b is measured when b + measured >= blocks: for 20 blocks and 10 measured, that is
        // b from 10 to 19. The input is summed before process() because process() changes the
        // block in place.
        if (b + measured >= blocks) {
            for (size_t i = 0; i < 1920; ++i) in_sum += static_cast<double>(block.samples()[i]) * block.samples()[i];
        }
        effect.process(block);
        if (b + measured >= blocks) {
            for (size_t i = 0; i < 1920; ++i) out_sum += static_cast<double>(block.samples()[i]) * block.samples()[i];
            count += 1920;
        }
    }
    *input_rms = std::sqrt(in_sum / static_cast<double>(count));
    return std::sqrt(out_sum / static_cast<double>(count));
}

// Even when asked for, pre_amplifier and capture_level_adjustment come out of processor_settings
// as false. Moderate maps to 1, V1 maps to 0, and the voice detector mode is 4.
TEST(ApmEffect, SettingsFromTheConfiguration) {
    WebrtcApmConfig c;
    c.pre_amplifier = true;
    c.capture_level_adjustment = true;
    c.noise_suppression_level = NoiseSuppressionLevel::Moderate;
    c.gain_controller_version = GainControllerVersion::V1;
    auto s = uxo::audio::processor_settings(c);
    EXPECT_FALSE(s.pre_amplifier);
    EXPECT_FALSE(s.capture_level_adjustment);
    EXPECT_EQ(s.noise_suppression, 1);
    EXPECT_EQ(s.gain_controller, 0);
    EXPECT_EQ(s.voice_detector_mode, 4);

    auto effect = make(c);
    ApmConfig m = module_config(*effect);
    EXPECT_FALSE(m.pre_amplifier.enabled);
    EXPECT_FALSE(m.capture_level_adjustment.enabled);
    EXPECT_TRUE(m.noise_suppression.enabled);
    EXPECT_EQ(m.noise_suppression.level, 1);
    // Gain controller V1 turns on gain_controller1 with these fixed values and leaves
    // gain_controller2 off.
    EXPECT_TRUE(m.gain_controller1.enabled);
    EXPECT_EQ(m.gain_controller1.mode, 1);
    EXPECT_EQ(m.gain_controller1.target_level_dbfs, 16);
    EXPECT_EQ(m.gain_controller1.compression_gain_db, 3);
    EXPECT_FALSE(m.gain_controller2.enabled);

    c.noise_suppression_level = NoiseSuppressionLevel::None;
    // V2 flips this around: gain_controller1 off, and gain_controller2 on with adaptive digital
    // gain capped at 50 dB.
    c.gain_controller_version = GainControllerVersion::V2;
    effect = make(c);
    m = module_config(*effect);
    EXPECT_FALSE(m.noise_suppression.enabled);
    EXPECT_FALSE(m.gain_controller1.enabled);
    EXPECT_TRUE(m.gain_controller2.enabled);
    EXPECT_TRUE(m.gain_controller2.adaptive_digital.enabled);
    EXPECT_FLOAT_EQ(m.gain_controller2.adaptive_digital.max_gain_db, 50.0f);

    // Together with Moderate → 1 above, this table covers every noise suppression level; None maps
    // to 4, not to 0.
    const struct {
        NoiseSuppressionLevel level;
        int expected;
    } levels[] = {{NoiseSuppressionLevel::None, 4},
                  {NoiseSuppressionLevel::Low, 0},
                  {NoiseSuppressionLevel::High, 2},
                  {NoiseSuppressionLevel::VeryHigh, 3}};
    for (const auto& l : levels) {
        c.noise_suppression_level = l.level;
        EXPECT_EQ(uxo::audio::processor_settings(c).noise_suppression, l.expected);
    }
    c.gain_controller_version = GainControllerVersion::None;
    EXPECT_EQ(uxo::audio::processor_settings(c).gain_controller, 2);
}

TEST(ApmEffect, EverythingOffPassesTheBlockThrough) {
    auto effect = make(WebrtcApmConfig{});
    double in = 0;
    // A 440 Hz sine at amplitude 0.3, measured over the last 10 of 20 blocks, must keep its RMS
    // within 2%.
    double out = run(*effect, 20, 10, [](size_t n) { return 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * n / 48000.0f); }, &in);
    EXPECT_NEAR(out, in, 0.02 * in);
}

TEST(ApmEffect, NoiseSuppressionLowersNoise) {
    WebrtcApmConfig c;
    c.noise_suppression_level = NoiseSuppressionLevel::High;
    auto effect = make(c);
    // The fixed seed makes the noise the same on every run. Measuring only the last 50 of 150
    // blocks gives the suppressor time to adapt first.
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.03f);
    double in = 0;
    double out = run(*effect, 150, 50, [&](size_t) { return noise(rng); }, &in);
    EXPECT_LT(out, 0.5 * in) << "in " << in << ", out " << out;
}

TEST(ApmEffect, HighPassFilterRemovesA20HzTone) {
    WebrtcApmConfig c;
    c.high_pass_filter = true;
    auto effect = make(c);
    double in = 0;
    // The 20 Hz tone's output RMS must fall below a fifth of its input RMS over the last 50 of 100
    // blocks.
    double out = run(*effect, 100, 50, [](size_t n) { return 0.3f * std::sin(2.0f * 3.14159265f * 20.0f * n / 48000.0f); }, &in);
    EXPECT_LT(out, 0.2 * in) << "in " << in << ", out " << out;
}

TEST(ApmEffect, DumpReportsThePlaybackSide) {
    uxo::audio::Pipeline p;
    WebrtcApmConfig c;
    c.echo_canceller = true;
    c.noise_suppression_level = NoiseSuppressionLevel::VeryHigh;
    // Inserts at index 0 of an empty pipeline with a rate of 44100 and mono. The dump shows only
    // rate, stereo and type, not the echo or noise settings.
    auto id = p.insert_apm(0, 44100, false, c);
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(p.dump().dump(), "[{\"sample_rate\":44100,\"stereo\":false,\"type\":\"apm\"}]");
    // An index out of range releases the new effect and keeps the list.
    auto bad = p.insert_apm(5, 48000, true, c);
    ASSERT_FALSE(bad.ok());
    // The text gives max 1, which is the list's length after the first insert.
    EXPECT_EQ(bad.error().message(), "index 5 out of bounds for index (max: 1)");
    EXPECT_EQ(p.len(), 1u);
    // Blocks keep their flag and timestamps.
    Block b;
    b.is_silent = true;
    auto out = p.process(b);
    // process() must succeed and hand back a block, not an empty optional.
    ASSERT_TRUE(out.ok() && out.value().has_value());
    EXPECT_TRUE(out.value()->is_silent);
    EXPECT_EQ(out.value()->timestamps, b.timestamps);
}

TEST(ApmEffect, ErrorTexts) {
    using uxo::audio::apm_error_from_code;
    using uxo::audio::apm_error_message;
    EXPECT_STREQ(apm_error_message(apm_error_from_code(-8)), "The data length is invalid");
    EXPECT_STREQ(apm_error_message(apm_error_from_code(-13)), "The given stream parameter is invalid");
    EXPECT_STREQ(apm_error_message(apm_error_from_code(-14)), "The given chunk size is not valid");
    // An unknown positive code gets the same text as -14.
    EXPECT_STREQ(apm_error_message(apm_error_from_code(5)), "The given chunk size is not valid");
    // The aggregate initializer follows the field order of the expected text, so true is
    // echo_canceller and the second true is transient_suppressor.
    EXPECT_EQ(uxo::audio::debug_string(WebrtcApmConfig{true, false, false, false, NoiseSuppressionLevel::Moderate,
                                                       true, GainControllerVersion::V2}),
              "WebrtcApmConfig { echo_canceller: true, high_pass_filter: false, pre_amplifier: false, "
              "capture_level_adjustment: false, noise_suppression_level: Moderate, transient_suppressor: true, "
              "gain_controller_version: V2 }");
    uxo::audio::ApmProcessor processor(uxo::audio::ProcessorSettings{});
    // 959 samples is one short of 960. The call must fail with BadDataLength and leave the input
    // untouched, which the check on short_chunk[0] confirms.
    std::vector<float> short_chunk(959, 0.5f);
    auto r = processor.process_capture_frame(short_chunk.data(), short_chunk.size());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), uxo::audio::ApmError::BadDataLength);
    EXPECT_EQ(short_chunk[0], 0.5f);
}

}  // namespace
