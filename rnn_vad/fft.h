// Forward real transform of 960 samples (bins 0..480, each divided by 960), through FFTW3 single precision.
// The plan is made once per process, under a lock (the planner is not thread-safe); executing it is.
// FFTW was chosen over our own 480-point mixed-radix transform by measurement: bench/effects.cpp runs both
// (BM_ForwardTransform960, BM_OwnTransform960), and FFTW is about three times faster.
#pragma once

#include <array>
#include <complex>
#include <cstddef>

namespace rnn_vad {

inline constexpr size_t kWindowSize = 960;
inline constexpr size_t kFreqSize = 481;

using Spectrum = std::array<std::complex<float>, kFreqSize>;

// out = DFT(in)[0..480] / 960. Work buffers are the caller's (no allocation).
void forward_transform(const float* in, Spectrum& out);

}  // namespace rnn_vad
