// Pitch analysis of the speech detector: a 2x-downsampled, LPC-whitened copy of the pitch buffer, a coarse
// (4x) and fine (2x) normalised-correlation search for the period, and removal of period doubling against the
// previous frame's period and gain.
#pragma once

#include <cstddef>

namespace rnn_vad {

inline constexpr int kPitchMinPeriod = 60;
inline constexpr int kPitchMaxPeriod = 768;
inline constexpr int kPitchFrameSize = 960;
inline constexpr int kPitchBufSize = kPitchMaxPeriod + kPitchFrameSize;  // 1728

// x_lp (len / 2 values) = x downsampled by 2 with [0.25, 0.5, 0.25], whitened by a 4th-order LPC filter with a
// zero at 0.8 added.
void pitch_downsample(const float* x, float* x_lp, int len);

// Best lag (at the 2x rate times 2) of x_lp against y over max_pitch lags; len is the frame length at the 2x
// rate's parent rate.
int pitch_search(const float* x_lp, const float* y, int len, int max_pitch);

// Removes period doubling; t0 in: the searched pitch index, out: the final index. Returns the pitch gain.
float remove_doubling(const float* x, int max_period, int min_period, int n, int& t0, int prev_period,
                      float prev_gain);

}  // namespace rnn_vad
