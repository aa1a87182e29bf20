// Costs of the audio effects: the speech detector per 10 ms frame (against a pass that also evaluates the
// model's denoising layers), the voice activity effect per Block, and the audio-processing effect per Block
// (against calling the C interface directly).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "rnn_vad/fft.h"
#include "rnn_vad/model.h"
#include "rnn_vad/rnn.h"
#include "rnn_vad/vad.h"
#include "uxo/audio/apm.h"
#include "uxo/audio/pipeline.h"
#include "webrtc_apm/webrtc_apm.h"

namespace {

// 2 s of a speech-like test signal at 16-bit scale: a 140 Hz harmonic series with a syllable envelope, plus noise.
const std::vector<float>& test_signal() {
    static const std::vector<float> signal = [] {
        std::vector<float> s(96000);
        std::mt19937 rng(1);
        std::normal_distribution<float> noise(0.0f, 300.0f);
        for (size_t n = 0; n < s.size(); ++n) {
            double t = static_cast<double>(n) / 48000.0;
            double env = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t);
            double v = 0;
            for (int k = 1; k <= 10; ++k) v += std::sin(2 * M_PI * 140 * k * t) / k;
            s[n] = static_cast<float>(6000 * env * v) + noise(rng);
        }
        return s;
    }();
    return signal;
}

void BM_RnnVadProcessFrame(benchmark::State& state) {
    const auto& s = test_signal();
    rnn_vad::RnnVad vad;
    size_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(vad.process_frame(std::span<const float>(s.data() + at, 480)));
        at = (at + 480) % (s.size() - 480);
    }
    state.SetLabel("one 10 ms frame");
}
BENCHMARK(BM_RnnVadProcessFrame);

// The detector's frame plus the model's three denoising layers, as a full suppression pass would run them
// (without its gain interpolation, pitch filter and synthesis transform, so a lower bound for such a pass).
void BM_FullNetworkFrame(benchmark::State& state) {
    const auto& s = test_signal();
    const auto& m = rnn_vad::builtin_model();
    rnn_vad::RnnVad vad;
    float noise_state[48] = {}, denoise_state[96] = {};
    float noise_in[90], denoise_in[114], gains[22], dense_out[24];
    size_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(vad.process_frame(std::span<const float>(s.data() + at, 480)));
        const auto& f = vad.last_features();
        rnn_vad::compute_dense(m.input_dense, dense_out, f.data());
        for (int i = 0; i < 24; ++i) noise_in[i] = dense_out[i];
        for (int i = 0; i < 24; ++i) noise_in[24 + i] = vad.gru_state()[static_cast<size_t>(i)];
        for (int i = 0; i < 42; ++i) noise_in[48 + i] = f[static_cast<size_t>(i)];
        rnn_vad::compute_gru(m.noise_gru, noise_state, noise_in);
        for (int i = 0; i < 24; ++i) denoise_in[i] = vad.gru_state()[static_cast<size_t>(i)];
        for (int i = 0; i < 48; ++i) denoise_in[24 + i] = noise_state[i];
        for (int i = 0; i < 42; ++i) denoise_in[72 + i] = f[static_cast<size_t>(i)];
        rnn_vad::compute_gru(m.denoise_gru, denoise_state, denoise_in);
        rnn_vad::compute_dense(m.denoise_output, gains, denoise_state);
        benchmark::DoNotOptimize(gains);
        at = (at + 480) % (s.size() - 480);
    }
    state.SetLabel("one 10 ms frame, all six layers");
}
BENCHMARK(BM_FullNetworkFrame);

void BM_ForwardTransform960(benchmark::State& state) {
    const auto& s = test_signal();
    rnn_vad::Spectrum out;
    for (auto _ : state) {
        rnn_vad::forward_transform(s.data(), out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_ForwardTransform960);

std::vector<uxo::audio::Block> test_blocks() {
    const auto& s = test_signal();
    std::vector<uxo::audio::Block> blocks(s.size() / 960);
    for (size_t b = 0; b < blocks.size(); ++b) {
        for (size_t i = 0; i < 960; ++i) {
            blocks[b].samples()[2 * i] = blocks[b].samples()[2 * i + 1] = s[b * 960 + i] / 32768.0f;
        }
    }
    return blocks;
}

void BM_VadEffectPerBlock(benchmark::State& state) {
    auto blocks = test_blocks();
    uxo::audio::Pipeline p;
    uxo::audio::VadProcessorConfig config{uxo::audio::SensitivityRange{0.9f, 0.8f},
                                          uxo::audio::SensitivityRange{-50.0f, -60.0f}};
    (void)p.insert_vad(0, config);
    size_t at = 0;
    for (auto _ : state) {
        auto out = p.process(blocks[at]);
        benchmark::DoNotOptimize(out);
        at = (at + 1) % blocks.size();
    }
    state.SetLabel("20 ms Block, speech test and volume gate, through the pipeline");
}
BENCHMARK(BM_VadEffectPerBlock);

uxo::audio::WebrtcApmConfig full_apm_config() {
    uxo::audio::WebrtcApmConfig c;
    c.echo_canceller = true;
    c.noise_suppression_level = uxo::audio::NoiseSuppressionLevel::Moderate;
    c.gain_controller_version = uxo::audio::GainControllerVersion::V1;
    return c;
}

void BM_ApmEffectPerBlock(benchmark::State& state) {
    auto blocks = test_blocks();
    uxo::audio::Pipeline p;
    (void)p.insert_apm(0, 48000, true, full_apm_config());
    size_t at = 0;
    for (auto _ : state) {
        auto out = p.process(blocks[at]);
        benchmark::DoNotOptimize(out);
        at = (at + 1) % blocks.size();
    }
    state.SetLabel("20 ms Block, echo cancellation + noise suppression + gain control, through the pipeline");
}
BENCHMARK(BM_ApmEffectPerBlock);

// The same module settings driven through the C interface with ready deinterleaved channels: the cost of the
// module itself, for comparison with the effect above.
void BM_ApmInterfaceDirect(benchmark::State& state) {
    const auto& s = test_signal();
    uxo::audio::ApmProcessor processor(uxo::audio::processor_settings(full_apm_config()));
    std::vector<float> left(480), right(480);
    size_t at = 0;
    for (auto _ : state) {
        for (int half = 0; half < 2; ++half) {
            for (size_t i = 0; i < 480; ++i) left[i] = right[i] = s[at + i] / 32768.0f;
            float* channels[2] = {left.data(), right.data()};
            benchmark::DoNotOptimize(webrtc_apm_process_stream(processor.handle(), channels));
            at = (at + 480) % (s.size() - 480);
        }
    }
    state.SetLabel("two 10 ms chunks, same settings, C interface only");
}
BENCHMARK(BM_ApmInterfaceDirect);

}  // namespace

BENCHMARK_MAIN();
