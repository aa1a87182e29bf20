// Cost of the audio-processing effect per 10 ms at 48 kHz, with every component the effect can switch on (echo
// canceller, high-pass filter, noise suppression "Moderate", transient suppression, gain controller V2):
// - stereo through the effect's processor (de-interleave, module, interleave), capture only, as the effect runs;
// - mono and stereo through the C interface with the same module records, capture only and with a far-end
//   (render) chunk before each capture chunk, the work of an echo canceller that hears the far end.
// The signal is speech-like (a harmonic series under a syllable envelope, plus noise); the capture carries a
// delayed, attenuated copy of the render signal.
// link: uxo_audio webrtc_apm
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "uxo/audio/apm.h"
#include "webrtc_apm/webrtc_apm.h"

namespace {

constexpr size_t kFrames = 480;

const std::vector<float>& signal() {
    static const std::vector<float> s = [] {
        std::vector<float> v(2 * 48000);
        std::mt19937 rng(3);
        std::normal_distribution<float> noise(0.0f, 0.005f);
        for (size_t n = 0; n < v.size(); ++n) {
            double t = static_cast<double>(n) / 48000.0;
            double env = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t);
            double x = 0;
            for (int k = 1; k <= 10; ++k) x += std::sin(2 * M_PI * 140 * k * t) / k;
            v[n] = static_cast<float>(0.15 * env * x) + noise(rng);
        }
        return v;
    }();
    return s;
}

uxo::audio::ProcessorSettings full_settings() {
    uxo::audio::WebrtcApmConfig c;
    c.echo_canceller = true;
    c.high_pass_filter = true;
    c.noise_suppression_level = uxo::audio::NoiseSuppressionLevel::Moderate;
    c.transient_suppressor = true;
    c.gain_controller_version = uxo::audio::GainControllerVersion::V2;
    return uxo::audio::processor_settings(c);
}

void BM_ApmEffectStereo(benchmark::State& state) {
    const auto& s = signal();
    uxo::audio::ApmProcessor processor(full_settings());
    std::vector<float> chunk(2 * kFrames);
    size_t at = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < kFrames; ++i) chunk[2 * i] = chunk[2 * i + 1] = s[at + i];
        benchmark::DoNotOptimize(processor.process_capture_frame(chunk.data(), chunk.size()));
        at = (at + kFrames) % (s.size() - kFrames);
    }
    state.SetLabel("10 ms, the effect's processor, capture only");
}
BENCHMARK(BM_ApmEffectStereo);

// range(0): channels; range(1): 1 = a render chunk before every capture chunk.
void BM_ApmInterface(benchmark::State& state) {
    const auto& s = signal();
    const auto channels = static_cast<uint32_t>(state.range(0));
    const bool render = state.range(1) != 0;
    Aec3Config aec3;
    ApmConfig config;
    uxo::audio::processor_records(full_settings(), aec3, config);
    ApmHandle* h = webrtc_apm_create(channels, 48000, &aec3, &config);
    std::vector<std::vector<float>> far(channels, std::vector<float>(kFrames)), near(channels, std::vector<float>(kFrames));
    std::vector<float*> fp, np;
    for (uint32_t c = 0; c < channels; ++c) {
        fp.push_back(far[c].data());
        np.push_back(near[c].data());
    }
    const size_t delay = 2400;  // 50 ms
    size_t at = delay;
    for (auto _ : state) {
        for (uint32_t c = 0; c < channels; ++c) {
            for (size_t i = 0; i < kFrames; ++i) {
                far[c][i] = s[at + i];
                near[c][i] = 0.3f * s[at + i - delay];
            }
        }
        if (render) benchmark::DoNotOptimize(webrtc_apm_process_reverse_stream(h, fp.data()));
        benchmark::DoNotOptimize(webrtc_apm_process_stream(h, np.data()));
        at += kFrames;
        if (at + kFrames > s.size()) at = delay;
    }
    webrtc_apm_destroy(h);
    state.SetLabel(render ? "10 ms, C interface, render + capture" : "10 ms, C interface, capture only");
}
BENCHMARK(BM_ApmInterface)->ArgNames({"channels", "render"})->Args({1, 0})->Args({2, 0})->Args({1, 1})->Args({2, 1});

}  // namespace

BENCHMARK_MAIN();
