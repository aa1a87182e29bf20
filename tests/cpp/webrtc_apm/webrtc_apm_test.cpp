// The webrtc_apm_ C interface: every function, its refusals, configuration round trips, the capture voice
// detector and echo cancellation of a delayed copy of the render signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "webrtc_apm/webrtc_apm.h"

namespace {

// Lets a Handle call webrtc_apm_destroy when it leaves scope, including when an ASSERT ends a test
// early.
struct HandleDeleter {
    void operator()(ApmHandle* h) const { webrtc_apm_destroy(h); }
};
using Handle = std::unique_ptr<ApmHandle, HandleDeleter>;

// Passes nullptr as the third argument of webrtc_apm_create. A refused create yields an empty
// Handle, which callers compare with nullptr.
Handle make(uint32_t channels, int32_t rate, const ApmConfig* config = nullptr) {
    return Handle(webrtc_apm_create(channels, rate, nullptr, config));
}

// Root mean square over the half-open range [from, to). The range must be non-empty, because to -
// from is the divisor. Example: the values 0.3 and 0.4 give sqrt((0.09 + 0.16) / 2) ≈ 0.354.
double rms(const std::vector<float>& v, size_t from, size_t to) {
    double sum = 0;
    // Casting one factor to double makes the product and the running sum double, so long ranges of
    // small floats keep their precision.
    for (size_t i = from; i < to; ++i) sum += static_cast<double>(v[i]) * v[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

// Both records are pre-filled with the byte 0x5a, so a record the call should leave alone still
// shows that byte afterwards. The call with two nulls only has to return.
TEST(WebrtcApm, InitConfigFillsOnlyTheGivenRecords) {
    webrtc_apm_init_config(nullptr, nullptr);

    ApmConfig apm;
    Aec3Config aec3;
    std::memset(&apm, 0x5a, sizeof apm);
    std::memset(&aec3, 0x5a, sizeof aec3);
    webrtc_apm_init_config(nullptr, &apm);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&aec3)[0], 0x5a);
    EXPECT_EQ(apm.pipeline.maximum_internal_processing_rate, 48000);
    EXPECT_FALSE(apm.high_pass_filter.enabled);
    EXPECT_TRUE(apm.high_pass_filter.apply_in_full_band);
    EXPECT_EQ(apm.noise_suppression.level, 1);
    EXPECT_EQ(apm.gain_controller1.target_level_dbfs, 3);
    EXPECT_EQ(apm.gain_controller1.compression_gain_db, 9);
    EXPECT_FLOAT_EQ(apm.gain_controller2.adaptive_digital.headroom_db, 5.0f);
    EXPECT_EQ(apm.capture_level_adjustment.analog_mic_gain_emulation.initial_level, 255);

    std::memset(&apm, 0x5a, sizeof apm);
    webrtc_apm_init_config(&aec3, nullptr);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&apm)[0], 0x5a);
    EXPECT_EQ(aec3.delay.default_delay, 5u);
    EXPECT_EQ(aec3.filter.refined.length_blocks, 13u);
    EXPECT_FLOAT_EQ(aec3.comfort_noise.noise_floor_dbfs, -96.03406f);
}

// The refused list brackets the accepted ranges from both sides: rates 7999 and 384001 around
// 8000..384000, and channel counts 0 and 33 around 1..32. It also includes signed and unsigned
// extremes.
TEST(WebrtcApm, CreateRefusesUnusableParameters) {
    const struct {
        uint32_t channels;
        int32_t rate;
    } bad[] = {{1, 0}, {1, -48000}, {1, 7999}, {1, 384001}, {1, INT_MAX}, {1, INT_MIN}, {0, 48000}, {33, 48000},
               {UINT32_MAX, 48000}};
    for (const auto& c : bad) {
        EXPECT_EQ(webrtc_apm_create(c.channels, c.rate, nullptr, nullptr), nullptr)
            << c.channels << " channels at " << c.rate << " Hz";
    }
    // Every accepted rate and channel count processes a 10 ms chunk of rate / 100 samples per channel, with
    // the capture voice detector resampling it to 8 kHz.
    const struct {
        uint32_t channels;
        int32_t rate;
    } good[] = {{2, 8000}, {1, 8001}, {2, 11025}, {1, 16000}, {2, 22050}, {1, 32000}, {2, 44100}, {2, 48000},
                {1, 96000}, {1, 384000}, {32, 48000}};
    for (const auto& c : good) {
        ApmConfig config;
        webrtc_apm_init_config(nullptr, &config);
        config.echo_canceller.enabled = true;
        config.noise_suppression.enabled = true;
        config.gain_controller1.enabled = true;
        auto h = make(c.channels, c.rate, &config);
        ASSERT_NE(h, nullptr) << c.channels << " channels at " << c.rate << " Hz";
        webrtc_apm_enable_vad(h.get());
        // One chunk is rate / 100 samples by integer division. For example, 44100 gives 441
        // samples and 8001 gives 80. Every sample is the constant 0.1.
        std::vector<std::vector<float>> buffers(c.channels, std::vector<float>(static_cast<size_t>(c.rate / 100), 0.1f));
        std::vector<float*> channels;
        // The process calls take an array of per-channel pointers, so this array is rebuilt from
        // the buffers, which stay alive for the loop body.
        for (auto& b : buffers) channels.push_back(b.data());
        // The render chunk goes in before the capture chunk. Both use the same buffers, which the
        // calls may overwrite in place.
        EXPECT_EQ(webrtc_apm_process_reverse_stream(h.get(), channels.data()), 0) << c.rate;
        EXPECT_EQ(webrtc_apm_process_stream(h.get(), channels.data()), 0) << c.rate;
    }
}

// The void functions given a null handle or config only have to return. The ones that return a
// code report WEBRTC_APM_NULL_POINTER, except get_vad_status, which returns 0.
TEST(WebrtcApm, NullHandleAndNullBuffersAreRefused) {
    // 480 samples is one 10 ms chunk at 48 kHz.
    float buffer[480] = {};
    float* channels[1] = {buffer};
    ApmConfig config;
    webrtc_apm_init_config(nullptr, &config);
    webrtc_apm_destroy(nullptr);
    webrtc_apm_set_config(nullptr, &config);
    webrtc_apm_get_config(nullptr, &config);
    webrtc_apm_enable_vad(nullptr);
    webrtc_apm_disable_vad(nullptr);
    EXPECT_EQ(webrtc_apm_process_stream(nullptr, channels), WEBRTC_APM_NULL_POINTER);
    EXPECT_EQ(webrtc_apm_process_reverse_stream(nullptr, channels), WEBRTC_APM_NULL_POINTER);
    EXPECT_EQ(webrtc_apm_set_stream_delay(nullptr, 10), WEBRTC_APM_NULL_POINTER);
    EXPECT_EQ(webrtc_apm_get_stream_delay(nullptr), WEBRTC_APM_NULL_POINTER);
    EXPECT_EQ(webrtc_apm_get_vad_status(nullptr), 0);
    EXPECT_EQ(webrtc_apm_set_vad_mode(nullptr, 1), WEBRTC_APM_NULL_POINTER);
    EXPECT_EQ(webrtc_apm_get_vad_mode(nullptr), WEBRTC_APM_NULL_POINTER);

    auto h = make(2, 48000);
    // Only the second channel pointer is null. A single missing channel is enough for the call to
    // be refused.
    float* missing[2] = {buffer, nullptr};
    EXPECT_EQ(webrtc_apm_process_stream(h.get(), nullptr), WEBRTC_APM_NULL_POINTER);
    EXPECT_EQ(webrtc_apm_process_stream(h.get(), missing), WEBRTC_APM_NULL_POINTER);
    EXPECT_EQ(webrtc_apm_process_reverse_stream(h.get(), missing), WEBRTC_APM_NULL_POINTER);
    webrtc_apm_set_config(h.get(), nullptr);
    webrtc_apm_get_config(h.get(), nullptr);
}

// memcmp compares every byte of the record, padding included, so get_config must hand back exactly
// the bytes set_config received. Zeroing back first keeps stale bytes from matching by chance.
TEST(WebrtcApm, ConfigRoundTrip) {
    auto h = make(1, 48000);
    ApmConfig config;
    webrtc_apm_init_config(nullptr, &config);
    config.high_pass_filter.enabled = true;
    config.noise_suppression.enabled = true;
    config.noise_suppression.level = 3;
    config.echo_canceller.enabled = true;
    config.transient_suppression.enabled = true;
    config.gain_controller1.enabled = true;
    config.gain_controller1.mode = 2;
    config.gain_controller1.target_level_dbfs = 7;
    config.gain_controller1.compression_gain_db = 12;
    config.gain_controller1.enable_limiter = false;
    webrtc_apm_set_config(h.get(), &config);
    ApmConfig back;
    std::memset(&back, 0, sizeof back);
    webrtc_apm_get_config(h.get(), &back);
    EXPECT_EQ(std::memcmp(&back, &config, sizeof config), 0);

    // Switching everything off again.
    webrtc_apm_init_config(nullptr, &config);
    // Defaults from init_config have every component off, so this checks that set_config also
    // turns components off, not only on.
    webrtc_apm_set_config(h.get(), &config);
    webrtc_apm_get_config(h.get(), &back);
    EXPECT_FALSE(back.high_pass_filter.enabled);
    EXPECT_FALSE(back.noise_suppression.enabled);
    EXPECT_FALSE(back.echo_canceller.enabled);
    EXPECT_FALSE(back.gain_controller1.enabled);
}

// The delay starts at 0. A value above 500 is reported as WEBRTC_APM_BAD_STREAM_PARAMETER, yet 500
// is still stored.
TEST(WebrtcApm, StreamDelay) {
    auto h = make(1, 48000);
    EXPECT_EQ(webrtc_apm_get_stream_delay(h.get()), 0);
    EXPECT_EQ(webrtc_apm_set_stream_delay(h.get(), 120), 0);
    EXPECT_EQ(webrtc_apm_get_stream_delay(h.get()), 120);
    EXPECT_EQ(webrtc_apm_set_stream_delay(h.get(), 600), WEBRTC_APM_BAD_STREAM_PARAMETER);  // clamped to 500
    EXPECT_EQ(webrtc_apm_get_stream_delay(h.get()), 500);
}

// Noise has a standard deviation of 0.03. The first 200 chunks (2 s) are warm-up; only the last
// 100 chunks are measured, and their output level must be under half the input level.
TEST(WebrtcApm, CaptureWithEchoCancellationNeedsNoDelayBeforeEachChunk) {
    // With echo cancellation on, no capture chunk fails for want of a delay set before it, and the other
    // components keep working: noise suppression lowers noise.
    ApmConfig config;
    webrtc_apm_init_config(nullptr, &config);
    config.echo_canceller.enabled = true;
    config.noise_suppression.enabled = true;
    config.noise_suppression.level = 2;
    auto h = make(1, 48000, &config);
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.03f);
    std::vector<float> in, out;
    std::vector<float> chunk(480);
    float* channels[1] = {chunk.data()};
    for (int c = 0; c < 300; ++c) {
        for (float& v : chunk) v = noise(rng);
        // The input copy is taken before processing, because process_stream overwrites the chunk
        // in place.
        if (c >= 200) in.insert(in.end(), chunk.begin(), chunk.end());
        ASSERT_EQ(webrtc_apm_process_stream(h.get(), channels), 0) << "chunk " << c;
        if (c >= 200) out.insert(out.end(), chunk.begin(), chunk.end());
    }
    EXPECT_LT(rms(out, 0, out.size()), 0.5 * rms(in, 0, in.size()));
}

// While disabled, the detector reports voice (1) and mode 0. Modes outside 0..3 are refused with
// -1 and leave the mode unchanged.
TEST(WebrtcApm, CaptureVoiceDetector) {
    for (int32_t rate : {48000, 44100}) {
        auto h = make(1, rate);
        const size_t chunk = static_cast<size_t>(rate / 100);
        EXPECT_EQ(webrtc_apm_get_vad_status(h.get()), 1);  // reports voice while disabled
        EXPECT_EQ(webrtc_apm_get_vad_mode(h.get()), 0);
        webrtc_apm_enable_vad(h.get());
        EXPECT_EQ(webrtc_apm_get_vad_status(h.get()), 0);  // no capture chunk yet

        EXPECT_EQ(webrtc_apm_set_vad_mode(h.get(), 2), 0);
        EXPECT_EQ(webrtc_apm_get_vad_mode(h.get()), 2);
        EXPECT_EQ(webrtc_apm_set_vad_mode(h.get(), 4), -1);
        EXPECT_EQ(webrtc_apm_set_vad_mode(h.get(), -1), -1);
        EXPECT_EQ(webrtc_apm_get_vad_mode(h.get()), 2);

        // A loud voiced-like signal (harmonics of 150 Hz) for a while, then digital silence.
        std::vector<float> buffer(chunk);
        float* channels[1] = {buffer.data()};
        bool voiced = false;
        size_t n = 0;
        for (int c = 0; c < 50; ++c) {
            for (size_t i = 0; i < chunk; ++i, ++n) {
                // n keeps counting across chunks, so the waveform's phase continues from one chunk
                // to the next.
                double t = static_cast<double>(n) / rate;
                double v = 0;
                // Harmonics 150·k Hz with amplitude 1/k for k = 1..8. At 44100 Hz a chunk is 441
                // samples and does not hold a whole number of 150 Hz periods.
                for (int k = 1; k <= 8; ++k) v += std::sin(2 * M_PI * 150 * k * t) / k;
                buffer[i] = static_cast<float>(0.2 * v);
            }
            EXPECT_EQ(webrtc_apm_process_stream(h.get(), channels), 0);
            // One chunk flagged as voice among the 50 is enough.
            voiced = voiced || webrtc_apm_get_vad_status(h.get()) == 1;
        }
        EXPECT_TRUE(voiced) << rate;
        // 30 chunks of zeros is 300 ms of silence, after which the last status must be 0.
        for (int c = 0; c < 30; ++c) {
            std::fill(buffer.begin(), buffer.end(), 0.0f);
            EXPECT_EQ(webrtc_apm_process_stream(h.get(), channels), 0);
        }
        EXPECT_EQ(webrtc_apm_get_vad_status(h.get()), 0) << rate;

        webrtc_apm_disable_vad(h.get());
        EXPECT_EQ(webrtc_apm_get_vad_status(h.get()), 1);
    }
}

// The expected value is the product of both gains: 0.1 × 2.0 × 0.25 = 0.05 for every sample.
TEST(WebrtcApm, PreAmplifierAndCaptureLevelAdjustmentScaleTheCapture) {
    ApmConfig config;
    webrtc_apm_init_config(nullptr, &config);
    config.pre_amplifier.enabled = true;
    config.pre_amplifier.fixed_gain_factor = 2.0f;
    config.capture_level_adjustment.enabled = true;
    config.capture_level_adjustment.post_gain_factor = 0.25f;
    auto h = make(1, 16000, &config);
    std::vector<float> buffer(160, 0.1f);
    float* channels[1] = {buffer.data()};
    ASSERT_EQ(webrtc_apm_process_stream(h.get(), channels), 0);
    for (float v : buffer) EXPECT_FLOAT_EQ(v, 0.05f);
}

TEST(WebrtcApm, RenderStreamAndEchoCancellation) {
    // Capture = the render signal delayed by 40 ms and attenuated: echo cancellation must remove most of it, at
    // the rate the effect uses (48 kHz stereo, where the canceller works on the lowest band) and at 16 kHz mono.
    const struct {
        int32_t rate;
        uint32_t channels;
    } cases[] = {{16000, 1}, {48000, 2}};
    for (const auto& tc : cases) {
        const int32_t rate = tc.rate;
        const size_t chunk = static_cast<size_t>(rate / 100);
        ApmConfig config;
        webrtc_apm_init_config(nullptr, &config);
        config.echo_canceller.enabled = true;
        auto h = make(tc.channels, rate, &config);
        ASSERT_NE(h, nullptr);

        std::mt19937 rng(7);
        std::normal_distribution<float> noise(0.0f, 0.1f);
        const size_t chunks = 500;                           // 5 s
        // rate / 25 samples is 40 ms: 640 samples at 16 kHz and 1920 at 48 kHz.
        const size_t delay = static_cast<size_t>(rate / 25);  // 40 ms
        std::vector<float> render(chunks * chunk);
        // Noise shaped into bursts, like speech, so the echo canceller sees changing far-end activity.
        for (size_t i = 0; i < render.size(); ++i) {
            // The envelope swings between 0 and 1 at 1.5 Hz, so the noise rises and falls about
            // every 0.67 s.
            double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 1.5 * static_cast<double>(i) / rate);
            render[i] = static_cast<float>(noise(rng) * envelope);
        }
        std::vector<float> input(render.size(), 0.0f);
        // The capture is the render signal delayed and halved. The first `delay` capture samples
        // stay at zero.
        for (size_t i = delay; i < render.size(); ++i) input[i] = 0.5f * render[i - delay];
        std::vector<float> output(render.size());

        // Every channel carries the same signal.
        std::vector<std::vector<float>> r(tc.channels, std::vector<float>(chunk));
        std::vector<std::vector<float>> c(tc.channels, std::vector<float>(chunk));
        std::vector<float*> rc, cc;
        for (uint32_t ch = 0; ch < tc.channels; ++ch) {
            rc.push_back(r[ch].data());
            cc.push_back(c[ch].data());
        }
        for (size_t k = 0; k < chunks; ++k) {
            for (uint32_t ch = 0; ch < tc.channels; ++ch) {
                // Chunk k of each signal is copied into every channel's buffer, so all channels
                // carry the same data.
                std::copy_n(render.begin() + static_cast<long>(k * chunk), chunk, r[ch].begin());
                std::copy_n(input.begin() + static_cast<long>(k * chunk), chunk, c[ch].begin());
            }
            ASSERT_EQ(webrtc_apm_process_reverse_stream(h.get(), rc.data()), 0);
            // The delay is set before every capture chunk and matches the 40 ms built into the
            // input.
            ASSERT_EQ(webrtc_apm_set_stream_delay(h.get(), 40), 0);
            ASSERT_EQ(webrtc_apm_process_stream(h.get(), cc.data()), 0);
            // Only channel 0 of the processed capture is recorded and measured.
            std::copy(c[0].begin(), c[0].end(), output.begin() + static_cast<long>(k * chunk));
        }
        // Two seconds is 2·rate samples. At 16 kHz the signal has 500 × 160 = 80000 samples, so
        // the measurement starts at sample 48000.
        const size_t from = render.size() - 2 * static_cast<size_t>(rate);  // the last 2 s, after convergence
        double in_level = rms(input, from, input.size());
        double out_level = rms(output, from, output.size());
        // The output must be under a quarter of the input level, an attenuation of more than 12
        // dB.
        EXPECT_LT(out_level, 0.25 * in_level) << rate << " Hz: in " << in_level << ", out " << out_level;
        // Stores the measured output-to-input ratio in the test report, one property per rate.
        RecordProperty("echo_attenuation_" + std::to_string(rate), std::to_string(out_level / in_level));
    }
}

}  // namespace
