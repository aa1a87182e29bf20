/*
 * Turns each 480-sample frame into 42 features and runs the voice-activity network over them. The
 * frame is high-passed and appended to a 1728-sample history. The last window and a copy delayed
 * by the found pitch period are windowed and transformed, and their band energies and correlations
 * give log-energy cepstra, pitch-correlation cepstra and the period. An 8-frame ring of cepstra
 * supplies the deltas and the spectral variability. A dense layer, a GRU whose state persists
 * across frames and an output dense layer give the probability. Near-silent frames return 0 before
 * the network runs.
 */
#include "rnn_vad/vad.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "rnn_vad/model.h"
#include "rnn_vad/pitch.h"
#include "rnn_vad/rnn.h"

namespace rnn_vad {

namespace {

// Band edges in 5 ms units (bin = 4 x edge).
constexpr int kBandEdges[kNbBands] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 20, 24, 28, 34, 40, 48, 60, 78, 100};
// Each 5 ms edge unit spans 4 spectrum bins (1 << 2).
constexpr int kFrameSizeShift = 2;

// Window and DCT matrix, computed once and shared by every instance.
struct Tables {
    std::array<float, kFrameSize> half_window{};
    std::array<float, kNbBands * kNbBands> dct{};
};

const Tables& tables() {
    // A function-local static, initialised once on first use.
    static const Tables t = [] {
        Tables out;
        const double pi = 3.14159265358979323846;
        for (size_t i = 0; i < kFrameSize; ++i) {
            double s = std::sin(0.5 * pi * (static_cast<double>(i) + 0.5) / static_cast<double>(kFrameSize));
            out.half_window[i] = static_cast<float>(std::sin(0.5 * pi * s * s));
        }
        for (size_t i = 0; i < kNbBands; ++i) {
            for (size_t j = 0; j < kNbBands; ++j) {
                double v = std::cos((static_cast<double>(i) + 0.5) * static_cast<double>(j) * pi / kNbBands);
                // Scaling column 0 by sqrt(0.5), together with the sqrt(2/22) factor in dct, makes
                // the transform an orthonormal DCT-II.
                if (j == 0) v *= std::sqrt(0.5);
                out.dct[i * kNbBands + j] = static_cast<float>(v);
            }
        }
        return out;
    }();
    return t;
}

// Multiplies the same half window rising from the start and mirrored falling from the end.
void apply_window(float* x) {
    const auto& w = tables().half_window;
    for (size_t i = 0; i < kFrameSize; ++i) {
        x[i] *= w[i];
        x[kWindowSize - 1 - i] *= w[i];
    }
}

// Triangular bands. Each bin's real dot product is split linearly between band i and band i + 1.
// For example, band 8 (edges 8 to 10) starts at bin 32 with 8 bins, and bin 34 gives 0.75 of its
// value to band 8 and 0.25 to band 9. Bins 0..399 are read.
void band_corr(float* band_e, const Spectrum& x, const Spectrum& p) {
    float sum[kNbBands] = {};
    for (size_t i = 0; i < kNbBands - 1; ++i) {
        const int band_size = (kBandEdges[i + 1] - kBandEdges[i]) << kFrameSizeShift;
        const int start = kBandEdges[i] << kFrameSizeShift;
        for (int j = 0; j < band_size; ++j) {
            const float frac = static_cast<float>(j) / static_cast<float>(band_size);
            const auto& a = x[static_cast<size_t>(start + j)];
            const auto& b = p[static_cast<size_t>(start + j)];
            float tmp = a.real() * b.real();
            tmp += a.imag() * b.imag();
            sum[i] += (1 - frac) * tmp;
            sum[i + 1] += frac * tmp;
        }
    }
    // The first and last bands only receive one half of a triangle, so they are doubled.
    sum[0] *= 2;
    sum[kNbBands - 1] *= 2;
    std::memcpy(band_e, sum, sizeof sum);
}

// The band energy is the band correlation of a spectrum with itself (same sums, same order).
void band_energy(float* band_e, const Spectrum& x) { band_corr(band_e, x, x); }

// out[i] = sqrt(2/22) sum_j in[j] cos((j + 0.5) i pi / 22), with column 0 scaled as in the table.
void dct(float* out, const float* in) {
    const auto& table = tables().dct;
    for (size_t i = 0; i < kNbBands; ++i) {
        float sum = 0;
        for (size_t j = 0; j < kNbBands; ++j) sum += in[j] * table[j * kNbBands + i];
        out[i] = static_cast<float>(sum * std::sqrt(2.0 / 22));
    }
}

}  // namespace

// Builds the tables and the model in the constructor, so the first frame does not pay for them.
RnnVad::RnnVad() {
    (void)tables();
    (void)builtin_model();
}

// Feature layout: 0..5 are three-frame cepstral sums, 6..21 cepstra, 22..27 deltas, 28..33 second
// deltas, 34..39 pitch-correlation cepstra, 40 the period and 41 the spectral variability.
bool RnnVad::compute_features(const float* x) {
    constexpr int kBuf = kPitchBufSize;
    float ex[kNbBands], ep[kNbBands], exp_corr[kNbBands], ly[kNbBands], tmp[kNbBands];
    float* features = features_.data();

    // Analysis buffer: shift in the new frame; its last 960 samples are the analysis window.
    std::memmove(pitch_buf_.data(), pitch_buf_.data() + kFrameSize, (kBuf - kFrameSize) * sizeof(float));
    std::memcpy(pitch_buf_.data() + kBuf - kFrameSize, x, kFrameSize * sizeof(float));

    std::memcpy(window_buf_.data(), pitch_buf_.data() + kBuf - kWindowSize, kWindowSize * sizeof(float));
    apply_window(window_buf_.data());
    forward_transform(window_buf_.data(), spec_x_);
    band_energy(ex, spec_x_);

    // Whitened 2x-rate copy of the whole history, 864 values.
    pitch_downsample(pitch_buf_.data(), pitch_lp_.data(), kBuf);
    // The frame is the last 480 halves, from offset 384, searched over 588 lags. The returned
    // index is converted to a period by subtracting it from 768.
    int pitch_index = pitch_search(pitch_lp_.data() + (kPitchMaxPeriod >> 1), pitch_lp_.data(), kPitchFrameSize,
                                   kPitchMaxPeriod - 3 * kPitchMinPeriod);
    pitch_index = kPitchMaxPeriod - pitch_index;
    // Updates pitch_index in place; the period and gain are kept for the next frame's continuity
    // test, including on near-silent frames.
    float gain = remove_doubling(pitch_lp_.data(), kPitchMaxPeriod, kPitchMinPeriod, kPitchFrameSize, pitch_index,
                                 last_period_, last_gain_);
    last_period_ = pitch_index;
    last_gain_ = gain;

    // The pitch-delayed window: the same span taken pitch_index samples earlier in the history.
    std::memcpy(window_buf_.data(), pitch_buf_.data() + kBuf - kWindowSize - pitch_index,
                kWindowSize * sizeof(float));
    apply_window(window_buf_.data());
    forward_transform(window_buf_.data(), spec_p_);
    band_energy(ep, spec_p_);
    band_corr(exp_corr, spec_x_, spec_p_);
    for (size_t i = 0; i < kNbBands; ++i) {
        // Normalised correlation per band; the 0.001 keeps silent bands from giving 0/0.
        exp_corr[i] = static_cast<float>(exp_corr[i] / std::sqrt(0.001 + ex[i] * ep[i]));
    }
    dct(tmp, exp_corr);
    for (size_t i = 0; i < kNbDeltaCeps; ++i) features[kNbBands + 2 * kNbDeltaCeps + i] = tmp[i];
    features[kNbBands + 2 * kNbDeltaCeps] = static_cast<float>(features[kNbBands + 2 * kNbDeltaCeps] - 1.3);
    features[kNbBands + 2 * kNbDeltaCeps + 1] = static_cast<float>(features[kNbBands + 2 * kNbDeltaCeps + 1] - 0.9);
    // Maps the period linearly; for example, 200 gives -1.
    features[kNbBands + 3 * kNbDeltaCeps] = static_cast<float>(0.01 * (pitch_index - 300));

    // Log band energies, each floored at 7 below the running maximum and at 1.5 below the previous
    // band's value.
    float log_max = -2;
    float follow = -2;
    float e = 0;
    for (size_t i = 0; i < kNbBands; ++i) {
        ly[i] = static_cast<float>(std::log10(1e-2 + ex[i]));
        ly[i] = static_cast<float>(std::max<double>(log_max - 7, std::max<double>(follow - 1.5, ly[i])));
        log_max = std::max(log_max, ly[i]);
        follow = static_cast<float>(std::max<double>(follow - 1.5, ly[i]));
        e += ex[i];
    }
    if (e < 0.04f) return false;  // near-silent: leave the cepstral history and network state alone

    dct(features, ly);
    features[0] -= 12;
    features[1] -= 4;
    // Ring of 8 cepstra: ceps1 and ceps2 are the two previous frames. memid_ advances only after
    // the current frame is stored.
    float* ceps0 = cepstral_mem_[memid_].data();
    float* ceps1 = cepstral_mem_[(memid_ + kCepsMem - 1) % kCepsMem].data();
    float* ceps2 = cepstral_mem_[(memid_ + kCepsMem - 2) % kCepsMem].data();
    for (size_t i = 0; i < kNbBands; ++i) ceps0[i] = features[i];
    memid_ = (memid_ + 1) % kCepsMem;
    for (size_t i = 0; i < kNbDeltaCeps; ++i) {
        features[i] = ceps0[i] + ceps1[i] + ceps2[i];
        features[kNbBands + i] = ceps0[i] - ceps2[i];
        features[kNbBands + kNbDeltaCeps + i] = ceps0[i] - 2 * ceps1[i] + ceps2[i];
    }
    // Spectral variability.
    float spec_variability = 0;
    // For each stored frame, the squared distance to its nearest other frame is summed, then
    // averaged and offset. Slots not yet filled are still zeros.
    for (size_t i = 0; i < kCepsMem; ++i) {
        float mindist = 1e15f;
        for (size_t j = 0; j < kCepsMem; ++j) {
            float dist = 0;
            for (size_t k = 0; k < kNbBands; ++k) {
                float d = cepstral_mem_[i][k] - cepstral_mem_[j][k];
                dist += d * d;
            }
            // Skips the zero distance of a frame to itself.
            if (j != i) mindist = std::min(mindist, dist);
        }
        spec_variability += mindist;
    }
    features[kNbBands + 3 * kNbDeltaCeps + 1] =
        static_cast<float>(spec_variability / static_cast<float>(kCepsMem) - 2.1);
    return true;
}

// High-pass biquad with a double zero at DC, in transposed form: y = x + m0, m0 = m1 - 2x +
// 1.99599 y, m1 = x - 0.996 y. The updates are computed in double and stored as float.
float RnnVad::process_frame(std::span<const float> samples) {
    // High-pass filter (biquad, memories kept as floats).
    constexpr float a_hp[2] = {-1.99599f, 0.99600f};
    constexpr float b_hp[2] = {-2.0f, 1.0f};
    float x[kFrameSize];
    for (size_t i = 0; i < kFrameSize; ++i) {
        // Shorter spans are padded with zeros, and extra samples are ignored.
        const float xi = i < samples.size() ? samples[i] : 0.0f;
        const float yi = xi + mem_hp_[0];
        mem_hp_[0] = static_cast<float>(mem_hp_[1] + (b_hp[0] * static_cast<double>(xi) - a_hp[0] * static_cast<double>(yi)));
        mem_hp_[1] = static_cast<float>(b_hp[1] * static_cast<double>(xi) - a_hp[1] * static_cast<double>(yi));
        x[i] = yi;
    }
    // A near-silent frame returns 0 and leaves the GRU state unchanged.
    if (!compute_features(x)) return 0.0f;

    const Model& model = builtin_model();
    // Holds the input layer's outputs, which must not exceed 24.
    float dense_out[24];
    compute_dense(model.input_dense, dense_out, features_.data());
    compute_gru(model.vad_gru, gru_state_.data(), dense_out);
    float probability = 0;
    compute_dense(model.vad_output, &probability, gru_state_.data());
    return std::clamp(probability, 0.0f, 1.0f);
}

}  // namespace rnn_vad
