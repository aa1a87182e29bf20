// Costs of the audio effects: the speech detector per 10 ms frame (against passes that also evaluate the model's
// denoising layers and, further, apply the gains and resynthesise the audio as a full noise-suppression pass
// does), the 960-point real transform through FFTW against our own 480-point mixed-radix transform, the voice
// activity effect per Block, and the audio-processing effect per Block (against calling the C interface
// directly).
//
// Network size, multiply-accumulates per frame: input dense 42x24 = 1,008; voice-activity GRU 3 x (24x24 +
// 24x24) = 3,456; voice-activity output 24; together 4,488. The denoising branch: noise GRU 3 x (90x48 + 48x48)
// = 19,872; denoise GRU 3 x (114x96 + 96x96) = 60,480; denoise output 96x22 = 2,112; together 82,464. The
// detector evaluates 5.2 % of the network's 86,952.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include <fftw3.h>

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

// The model's three denoising layers, which the detector leaves out, run on the detector's last frame: what a
// full suppression pass adds to the network part of the detector's work.
struct DenoiseLayers {
    float noise_state[48] = {}, denoise_state[96] = {};
    float noise_in[90], denoise_in[114], gains[22], dense_out[24];

    void run(const rnn_vad::RnnVad& vad, const rnn_vad::Model& m) {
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
    }
};

// The detector's frame plus the model's three denoising layers, as a full suppression pass would run them
// (without its gain interpolation, pitch filter and synthesis transform, so a lower bound for such a pass).
void BM_FullNetworkFrame(benchmark::State& state) {
    const auto& s = test_signal();
    const auto& m = rnn_vad::builtin_model();
    rnn_vad::RnnVad vad;
    DenoiseLayers net;
    size_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(vad.process_frame(std::span<const float>(s.data() + at, 480)));
        net.run(vad, m);
        benchmark::DoNotOptimize(net.gains);
        at = (at + 480) % (s.size() - 480);
    }
    state.SetLabel("one 10 ms frame, all six layers");
}
BENCHMARK(BM_FullNetworkFrame);

// A full noise-suppression pass of the same model, for the ratio the detector is judged by: everything above
// plus what such a pass does with the gains: the pitch filter (per-band filter strength, the pitch spectrum
// mixed in, band energies again and renormalisation), the band gains interpolated to the 481 bins and applied,
// and the synthesis (inverse 960-point transform, window, overlap-add). The spectra are stand-ins of the
// right size (the detector keeps its own private), which changes nothing in the amount of work.
void BM_FullSuppressionFrame(benchmark::State& state) {
    constexpr int kEdges[22] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 20, 24, 28, 34, 40, 48, 60, 78, 100};
    const auto& s = test_signal();
    const auto& m = rnn_vad::builtin_model();
    rnn_vad::RnnVad vad;
    DenoiseLayers net;
    rnn_vad::Spectrum x, pitch_spectrum;
    std::array<float, 960> window{}, time{}, windowed{};
    std::array<float, 480> overlap{};
    std::array<float, 481> bin_gain{}, bin_r{};
    const double pi = 3.14159265358979323846;
    for (size_t i = 0; i < 480; ++i) {
        double v = std::sin(0.5 * pi * (i + 0.5) / 480);
        window[i] = window[959 - i] = static_cast<float>(std::sin(0.5 * pi * v * v));
    }
    fftwf_complex* freq = fftwf_alloc_complex(481);
    fftwf_plan inverse = fftwf_plan_dft_c2r_1d(960, freq, time.data(), FFTW_ESTIMATE);
    auto interp = [&](std::array<float, 481>& g, const float* band) {
        std::fill(g.begin(), g.end(), 0.0f);
        for (int i = 0; i < 21; ++i) {
            const int size = (kEdges[i + 1] - kEdges[i]) * 4;
            for (int j = 0; j < size; ++j) {
                const float frac = static_cast<float>(j) / static_cast<float>(size);
                g[static_cast<size_t>(kEdges[i] * 4 + j)] = (1 - frac) * band[i] + frac * band[i + 1];
            }
        }
    };
    auto band_energy = [&](float* e, const rnn_vad::Spectrum& sp) {
        std::fill(e, e + 22, 0.0f);
        for (int i = 0; i < 21; ++i) {
            const int size = (kEdges[i + 1] - kEdges[i]) * 4;
            for (int j = 0; j < size; ++j) {
                const float frac = static_cast<float>(j) / static_cast<float>(size);
                const float v = std::norm(sp[static_cast<size_t>(kEdges[i] * 4 + j)]);
                e[i] += (1 - frac) * v;
                e[i + 1] += frac * v;
            }
        }
    };
    size_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(vad.process_frame(std::span<const float>(s.data() + at, 480)));
        const auto& f = vad.last_features();
        net.run(vad, m);
        const float* gains = net.gains;

        // Stand-in spectra of this frame and of the frame one pitch period back.
        rnn_vad::forward_transform(s.data() + at, x);
        rnn_vad::forward_transform(s.data() + (at + 240) % (s.size() - 960), pitch_spectrum);
        float ex[22], ep[22], exp_corr[22], r[22], norm[22], ex_new[22];
        band_energy(ex, x);
        band_energy(ep, pitch_spectrum);
        for (int i = 0; i < 22; ++i) exp_corr[i] = f[static_cast<size_t>(i % 6 + 34)] + 1.0f;
        for (int i = 0; i < 22; ++i) {
            const float e = exp_corr[i] > gains[i] ? 1.0f : exp_corr[i] * exp_corr[i] * (1 - gains[i] * gains[i]);
            r[i] = std::sqrt(std::min(1.0f, std::max(0.0f, e)) / (0.001f + ex[i] / (ep[i] + 1e-9f)));
        }
        interp(bin_r, r);
        for (size_t i = 0; i < 481; ++i) x[i] += bin_r[i] * pitch_spectrum[i];
        band_energy(ex_new, x);
        for (int i = 0; i < 22; ++i) norm[i] = std::sqrt(ex[i] / (1e-8f + ex_new[i]));
        interp(bin_gain, norm);
        for (size_t i = 0; i < 481; ++i) x[i] *= bin_gain[i];
        interp(bin_gain, gains);
        for (size_t i = 0; i < 481; ++i) {
            const auto v = x[i] * bin_gain[i];
            freq[i][0] = v.real();
            freq[i][1] = v.imag();
        }
        fftwf_execute(inverse);
        for (size_t i = 0; i < 960; ++i) windowed[i] = time[i] * window[i];
        float out[480];
        for (size_t i = 0; i < 480; ++i) out[i] = windowed[i] + overlap[i];
        std::copy(windowed.begin() + 480, windowed.end(), overlap.begin());
        benchmark::DoNotOptimize(out);
        at = (at + 480) % (s.size() - 960);
    }
    fftwf_destroy_plan(inverse);
    fftwf_free(freq);
    state.SetLabel("one 10 ms frame, all six layers, pitch filter, gains, synthesis");
}
BENCHMARK(BM_FullSuppressionFrame);

// Our own transform for comparison: the 960-point real DFT through a 480-point complex mixed-radix
// (4 x 4 x 2 x 3 x 5) decimation-in-time FFT of the even samples as real and the odd samples as imaginary parts,
// then the usual separation of the two half-spectra with the twiddles exp(-i pi k / 480).
class OwnTransform960 {
public:
    using Cpx = std::complex<float>;
    static constexpr size_t kN = 480;

    OwnTransform960() {
        const double pi = 3.14159265358979323846;
        for (size_t k = 0; k < kN; ++k) {
            twiddle_[k] = Cpx(static_cast<float>(std::cos(2 * pi * k / kN)), static_cast<float>(-std::sin(2 * pi * k / kN)));
        }
        for (size_t k = 0; k <= kN; ++k) {
            half_[k] = Cpx(static_cast<float>(std::cos(pi * k / kN)), static_cast<float>(-std::sin(pi * k / kN)));
        }
        for (size_t r = 0; r < 5; ++r) {
            for (size_t q = 0; q < 5; ++q) {
                roots3_[r][q] = twiddle_[(q * r % 3) * (kN / 3)];
                roots5_[r][q] = twiddle_[(q * r % 5) * (kN / 5)];
            }
        }
    }

    void forward(const float* in, rnn_vad::Spectrum& out) {
        for (size_t n = 0; n < kN; ++n) packed_[n] = Cpx(in[2 * n], in[2 * n + 1]);
        transform(z_.data(), packed_.data(), kN, 1, kFactors);
        constexpr float scale = 1.0f / 960.0f;
        for (size_t k = 0; k <= kN; ++k) {
            const Cpx zk = z_[k % kN];
            const Cpx zc = std::conj(z_[(kN - k) % kN]);
            const Cpx even = 0.5f * (zk + zc);
            const Cpx diff = zk - zc;
            const Cpx odd(0.5f * diff.imag(), -0.5f * diff.real());  // -i/2 (zk - zc)
            out[k] = (even + mul(half_[k], odd)) * scale;
        }
    }

private:
    static constexpr int kFactors[] = {4, 4, 2, 3, 5};

    // Plain complex product (std::complex's operator* also handles infinities through a library call).
    static Cpx mul(Cpx a, Cpx b) {
        return Cpx(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
    }

    void transform(Cpx* out, const Cpx* in, size_t n, size_t stride, const int* factors) {
        const size_t p = static_cast<size_t>(*factors);
        const size_t m = n / p;
        if (m == 1) {
            for (size_t q = 0; q < p; ++q) out[q] = in[q * stride];
        } else {
            for (size_t q = 0; q < p; ++q) transform(out + q * m, in + q * stride, m, stride * p, factors + 1);
        }
        Cpx x[5];
        for (size_t k = 0; k < m; ++k) {
            x[0] = out[k];
            for (size_t q = 1; q < p; ++q) x[q] = mul(out[q * m + k], twiddle_[q * k * stride]);
            switch (p) {
                case 2:
                    out[k] = x[0] + x[1];
                    out[m + k] = x[0] - x[1];
                    break;
                case 4: {
                    const Cpx a = x[0] + x[2], b = x[0] - x[2], c = x[1] + x[3];
                    const Cpx d = x[1] - x[3];
                    const Cpx d_rot(d.imag(), -d.real());  // -i d
                    out[k] = a + c;
                    out[m + k] = b + d_rot;
                    out[2 * m + k] = a - c;
                    out[3 * m + k] = b - d_rot;
                    break;
                }
                default: {
                    // Radix 3 or 5: the small DFT with its roots of unity from a table.
                    const auto& roots = p == 3 ? roots3_ : roots5_;
                    for (size_t r = 0; r < p; ++r) {
                        Cpx sum = x[0];
                        for (size_t q = 1; q < p; ++q) sum += mul(x[q], roots[r][q]);
                        out[r * m + k] = sum;
                    }
                    break;
                }
            }
        }
    }

    std::array<Cpx, kN> twiddle_{};
    std::array<Cpx, kN + 1> half_{};
    std::array<std::array<Cpx, 5>, 5> roots3_{}, roots5_{};
    std::array<Cpx, kN> packed_{};
    std::array<Cpx, kN> z_{};
};

void BM_ForwardTransform960(benchmark::State& state) {
    const auto& s = test_signal();
    rnn_vad::Spectrum out;
    size_t at = 0;
    for (auto _ : state) {
        rnn_vad::forward_transform(s.data() + at, out);
        benchmark::DoNotOptimize(out);
        at = (at + 480) % (s.size() - 960);
    }
    state.SetLabel("FFTW3 r2c, plan made once per process");
}
BENCHMARK(BM_ForwardTransform960);

void BM_OwnTransform960(benchmark::State& state) {
    const auto& s = test_signal();
    OwnTransform960 own;
    rnn_vad::Spectrum out, reference;
    // Agreement with the transform in use, relative to the largest bin.
    double worst = 0, largest = 0;
    for (size_t at = 0; at + 960 <= s.size(); at += 4800) {
        own.forward(s.data() + at, out);
        rnn_vad::forward_transform(s.data() + at, reference);
        for (size_t k = 0; k < out.size(); ++k) {
            worst = std::max(worst, static_cast<double>(std::abs(out[k] - reference[k])));
            largest = std::max(largest, static_cast<double>(std::abs(reference[k])));
        }
    }
    size_t at = 0;
    for (auto _ : state) {
        own.forward(s.data() + at, out);
        benchmark::DoNotOptimize(out);
        at = (at + 480) % (s.size() - 960);
    }
    state.counters["rel_diff_vs_fftw"] = worst / largest;
    state.SetLabel("own 480-point mixed-radix complex FFT + real split");
}
BENCHMARK(BM_OwnTransform960);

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
