// RnnVad: the speech probability of each 10 ms frame of 48 kHz mono audio (16-bit scale), from the recurrent
// noise/speech model's feature extraction (42 features: band-energy cepstrum and its deltas, pitch correlation,
// pitch period, spectral variability) and the voice-activity branch of its network. No audio is modified.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "rnn_vad/fft.h"

namespace rnn_vad {

inline constexpr size_t kFrameSize = 480;
inline constexpr size_t kNbBands = 22;
inline constexpr size_t kCepsMem = 8;
inline constexpr size_t kNbDeltaCeps = 6;
inline constexpr size_t kNbFeatures = 42;
inline constexpr size_t kVadGruSize = 24;

class RnnVad {
public:
    // Zero state over the built-in model.
    RnnVad();

    // One frame of exactly 480 samples (full scale +-32768); returns the speech probability in [0, 1]. Each call
    // advances the state by one frame. A span of another length is treated as zero-padded or truncated to 480.
    float process_frame(std::span<const float> samples);

    // Features of the last frame (for tests and diagnostics). A near-silent frame updates only the pitch
    // features 34..40; the cepstral ones keep the values of the last frame that was not near-silent.
    const std::array<float, kNbFeatures>& last_features() const { return features_; }
    const std::array<float, kVadGruSize>& gru_state() const { return gru_state_; }

private:
    // Computes the features; returns false when the frame is near-silent (band energy sum below 0.04).
    bool compute_features(const float* x);

    std::array<float, 1728> pitch_buf_{};  // the most recent high-passed samples, oldest first
    float mem_hp_[2] = {0, 0};
    int last_period_ = 0;
    float last_gain_ = 0;
    std::array<std::array<float, kNbBands>, kCepsMem> cepstral_mem_{};
    size_t memid_ = 0;
    std::array<float, kVadGruSize> gru_state_{};
    std::array<float, kNbFeatures> features_{};

    // Work buffers (kept here so a frame allocates nothing).
    std::array<float, kWindowSize> window_buf_{};
    std::array<float, 1728 / 2> pitch_lp_{};
    Spectrum spec_x_{};
    Spectrum spec_p_{};
};

}  // namespace rnn_vad
