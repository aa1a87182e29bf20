/*
 * Estimates the pitch period and pitch gain of a speech buffer. pitch_downsample halves the rate
 * with a [0.25, 0.5, 0.25] smoother and whitens the result (autocorr, then lpc, then fir5 in
 * place). pitch_search then correlates a frame of that 2x-rate signal against its history, first
 * at 4x decimation and then at 2x around the two coarse winners, both picked by find_best_pitch,
 * and refines by one sample with a three-point test. remove_doubling takes that period and the
 * same 2x-rate buffer and tests submultiples T/k against the previous frame's period and gain,
 * returning the gain. Both search stages read the downsampled buffer, so pitch_downsample must run
 * first.
 */
#include "rnn_vad/pitch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace rnn_vad {

namespace {

// Plain dot product, summed in index order; n <= 0 gives 0.
float inner_prod(const float* x, const float* y, int n) {
    float sum = 0;
    for (int i = 0; i < n; ++i) sum += x[i] * y[i];
    return sum;
}

// Both dot products of x, against y1 and against y2, in a single pass over x; the outputs are
// written only after the loop.
void dual_inner_prod(const float* x, const float* y1, const float* y2, int n, float& xy1, float& xy2) {
    float a = 0;
    float b = 0;
    for (int i = 0; i < n; ++i) {
        a += x[i] * y1[i];
        b += x[i] * y2[i];
    }
    xy1 = a;
    xy2 = b;
}

// xcorr[i] = sum_j x[j] y[i + j], j < len, for i < max_pitch. Eight lags are accumulated side by side (each
// still summed in order of j, so the results equal those of inner_prod), which lets the compiler run them as
// one vector instead of eight dependent chains of additions.
void pitch_xcorr(const float* x, const float* y, float* xcorr, int len, int max_pitch) {
    // Lags are done in blocks of eight; the leftover lags when max_pitch is not a multiple of 8 go
    // to inner_prod below. For example, max_pitch = 147 gives 18 blocks covering lags 0..143, and
    // lags 144..146 go singly. y must hold len + max_pitch - 1 values.
    constexpr int kLanes = 8;
    int i = 0;
    for (; i + kLanes <= max_pitch; i += kLanes) {
        float sum[kLanes] = {};
        for (int j = 0; j < len; ++j) {
            const float xj = x[j];
            const float* yj = y + i + j;
            for (int k = 0; k < kLanes; ++k) sum[k] += xj * yj[k];
        }
        for (int k = 0; k < kLanes; ++k) xcorr[i + k] = sum[k];
    }
    for (; i < max_pitch; ++i) xcorr[i] = inner_prod(x, y + i, len);
}

// ac[k] = sum over i >= k of x[i] x[i-k], for k = 0..lag; requires n > lag. pitch_xcorr sums the
// pairs whose earlier sample lies in x[0..fast_n), and the loop below adds the remaining pairs
// with i from fast_n + k to n - 1.
void autocorr(const float* x, float* ac, int lag, int n) {
    const int fast_n = n - lag;
    pitch_xcorr(x, x, ac, fast_n, lag + 1);
    for (int k = 0; k <= lag; ++k) {
        float d = 0;
        for (int i = k + fast_n; i < n; ++i) d += x[i] * x[i - k];
        ac[k] += d;
    }
}

// Levinson-Durbin recursion for order p, giving a[] of A(z) = 1 + sum a[k] z^-(k+1). With ac[0] ==
// 0 all coefficients stay 0. It stops early once the residual energy falls below 0.001 ac[0],
// leaving the higher coefficients at 0.
void lpc(float* coefficients, const float* ac, int p) {
    float error = ac[0];
    for (int i = 0; i < p; ++i) coefficients[i] = 0;
    if (ac[0] == 0) return;
    for (int i = 0; i < p; ++i) {
        float rr = 0;
        for (int j = 0; j < i; ++j) rr += coefficients[j] * ac[i - j];
        rr += ac[i + 1];
        float r = -rr / error;
        coefficients[i] = r;
        // Updates pairs j and i-1-j together so that each uses the old values of both. When i is
        // odd, the middle index pairs with itself, and both writes store the same value.
        for (int j = 0; j < (i + 1) >> 1; ++j) {
            float tmp1 = coefficients[j];
            float tmp2 = coefficients[i - 1 - j];
            coefficients[j] = tmp1 + r * tmp2;
            coefficients[i - 1 - j] = tmp2 + r * tmp1;
        }
        // Residual energy shrinks by the factor (1 - r^2) per order.
        error = error - r * r * error;
        if (error < 0.001f * ac[0]) break;
    }
}

// In-place FIR filter: x[i] += sum num[k] x[i-1-k] over the original inputs, which are kept in
// mem0..mem4 because x[i] is overwritten. Samples before x[0] count as zero.
void fir5(float* x, const float* num, int n) {
    float mem0 = 0, mem1 = 0, mem2 = 0, mem3 = 0, mem4 = 0;
    for (int i = 0; i < n; ++i) {
        float sum = x[i];
        sum += num[0] * mem0;
        sum += num[1] * mem1;
        sum += num[2] * mem2;
        sum += num[3] * mem3;
        sum += num[4] * mem4;
        mem4 = mem3;
        mem3 = mem2;
        mem2 = mem1;
        mem1 = mem0;
        mem0 = x[i];
        x[i] = sum;
    }
}

// Keeps the two lags with the largest xcorr^2 / energy of the y window, counting only positive
// correlations. Fractions are compared by cross-multiplying. The initial best_num of -1 with
// best_den 0 makes the first positive lag win, because syy >= 1. If no lag is positive, the
// defaults 0 and 1 remain. y must hold len + max_pitch values.
void find_best_pitch(const float* xcorr, const float* y, int len, int max_pitch, int* best_pitch) {
    float syy = 1;
    float best_num[2] = {-1, -1};
    float best_den[2] = {0, 0};
    best_pitch[0] = 0;
    best_pitch[1] = 1;
    for (int j = 0; j < len; ++j) syy = syy + y[j] * y[j];
    for (int i = 0; i < max_pitch; ++i) {
        if (xcorr[i] > 0) {
            // Scaled so that squaring neither underflows nor overflows.
            float xcorr16 = xcorr[i] * 1e-12f;
            float num = xcorr16 * xcorr16;
            // A lag is compared with the runner-up first; only lags that beat it can take first
            // place, which pushes the old best to second.
            if (num * best_den[1] > best_num[1] * syy) {
                if (num * best_den[0] > best_num[0] * syy) {
                    best_num[1] = best_num[0];
                    best_den[1] = best_den[0];
                    best_pitch[1] = best_pitch[0];
                    best_num[0] = num;
                    best_den[0] = syy;
                    best_pitch[0] = i;
                } else {
                    best_num[1] = num;
                    best_den[1] = syy;
                    best_pitch[1] = i;
                }
            }
        }
        // Slides the energy window by one sample. The floor of 1 keeps the denominator positive
        // despite rounding drift.
        syy += y[i + len] * y[i + len] - y[i] * y[i];
        syy = std::max(1.0f, syy);
    }
}

// Normalised correlation; the +1 keeps zero energies from dividing by zero.
float compute_pitch_gain(float xy, float xx, float yy) {
    return xy / static_cast<float>(std::sqrt(1 + xx * yy));
}

// Second-lag multiplier for each divisor k in 2..15. Entry 2 is not read, since k == 2 has its own
// rule, and entries 0 and 1 are never used.
constexpr int kSecondCheck[16] = {0, 0, 3, 2, 3, 2, 5, 2, 3, 2, 3, 2, 5, 2, 3, 2};

}  // namespace

// x holds len samples, and x_lp receives len / 2.
void pitch_downsample(const float* x, float* x_lp, int len) {
    for (int i = 1; i < len >> 1; ++i) {
        x_lp[i] = 0.5f * (0.5f * (x[2 * i - 1] + x[2 * i + 1]) + x[2 * i]);
    }
    // x[-1] does not exist, so the first output uses only two taps.
    x_lp[0] = 0.5f * (0.5f * x[1] + x[0]);

    float ac[5];
    autocorr(x_lp, ac, 4, len >> 1);
    ac[0] *= 1.0001f;  // noise floor at -40 dB
    for (int i = 1; i <= 4; ++i) {
        // lag windowing
        ac[i] -= ac[i] * (0.008f * static_cast<float>(i)) * (0.008f * static_cast<float>(i));
    }
    float coefficients[4];
    // Order-4 predictor from the lag-windowed autocorrelation of the 2x-rate signal.
    lpc(coefficients, ac, 4);
    float tmp = 1.0f;
    // Bandwidth expansion: coefficient k (from 1) is scaled by 0.9^k, giving 0.9, 0.81, 0.729 and
    // 0.6561.
    for (int i = 0; i < 4; ++i) {
        tmp = 0.9f * tmp;
        coefficients[i] = coefficients[i] * tmp;
    }
    const float c1 = 0.8f;
    float lpc2[5];
    // Multiplies A(z) by (1 + 0.8 z^-1): lpc2[k] = a[k] + 0.8 a[k-1], with a[-1] = 1. This is why
    // lpc2[0] is a[0] + 0.8.
    lpc2[0] = coefficients[0] + 0.8f;
    lpc2[1] = coefficients[1] + c1 * coefficients[0];
    lpc2[2] = coefficients[2] + c1 * coefficients[1];
    lpc2[3] = coefficients[3] + c1 * coefficients[2];
    lpc2[4] = c1 * coefficients[3];
    fir5(x_lp, lpc2, len >> 1);
}

// x_lp is the 2x-rate frame (len / 2 values), and y is its 2x-rate history (len + max_pitch
// halves). The result is an index into y in full-rate samples. The stack arrays require len <=
// 960, len + max_pitch <= 1728 and max_pitch <= 768.
int pitch_search(const float* x_lp, const float* y, int len, int max_pitch) {
    constexpr int kMaxLen = kPitchFrameSize;
    constexpr int kMaxLag = kPitchFrameSize + kPitchMaxPeriod;
    std::array<float, kMaxLen / 4> x_lp4{};
    std::array<float, kMaxLag / 4> y_lp4{};
    std::array<float, kPitchMaxPeriod / 2> xcorr{};
    const int lag = len + max_pitch;
    int best_pitch[2] = {0, 0};

    // Downsample by 2 again.
    for (int j = 0; j < len >> 2; ++j) x_lp4[static_cast<size_t>(j)] = x_lp[2 * j];
    for (int j = 0; j < lag >> 2; ++j) y_lp4[static_cast<size_t>(j)] = y[2 * j];

    // Coarse search at 4x decimation.
    pitch_xcorr(x_lp4.data(), y_lp4.data(), xcorr.data(), len >> 2, max_pitch >> 2);
    find_best_pitch(xcorr.data(), y_lp4.data(), len >> 2, max_pitch >> 2, best_pitch);

    // Finer search at 2x decimation, only around the two coarse candidates.
    for (int i = 0; i < max_pitch >> 1; ++i) {
        xcorr[static_cast<size_t>(i)] = 0;
        if (std::abs(i - 2 * best_pitch[0]) > 2 && std::abs(i - 2 * best_pitch[1]) > 2) continue;
        float sum = inner_prod(x_lp, y + i, len >> 1);
        xcorr[static_cast<size_t>(i)] = std::max(-1.0f, sum);
    }
    find_best_pitch(xcorr.data(), y, len >> 1, max_pitch >> 1, best_pitch);

    // Refine by pseudo-interpolation.
    int offset = 0;
    // The refinement needs both neighbours inside the searched range.
    if (best_pitch[0] > 0 && best_pitch[0] < (max_pitch >> 1) - 1) {
        float a = xcorr[static_cast<size_t>(best_pitch[0] - 1)];
        float b = xcorr[static_cast<size_t>(best_pitch[0])];
        float c = xcorr[static_cast<size_t>(best_pitch[0] + 1)];
        // Shifts by one full-rate sample when a neighbour is close to the peak: offset 1 when c -
        // a exceeds 0.7 (b - a), and -1 in the mirrored case.
        if ((c - a) > 0.7f * (b - a)) {
            offset = 1;
        } else if ((a - c) > 0.7f * (b - c)) {
            offset = -1;
        }
    }
    return 2 * best_pitch[0] - offset;
}

// Works at the 2x rate: all period arguments and n are halved, and t0_io comes back at full rate.
// After the shift, x[-max_period..-1] is history and x[0..n) is the frame, so the buffer needs
// max_period + n values at that rate.
float remove_doubling(const float* x, int max_period, int min_period, int n, int& t0_io, int prev_period,
                      float prev_gain) {
    std::array<float, kPitchMaxPeriod / 2 + 1> yy_lookup{};
    const int min_period0 = min_period;
    max_period /= 2;
    min_period /= 2;
    t0_io /= 2;
    prev_period /= 2;
    n /= 2;
    x += max_period;
    // Caps t0 so that it stays a valid yy_lookup index and history offset.
    if (t0_io >= max_period) t0_io = max_period - 1;

    int t = t0_io;
    const int t0 = t0_io;
    float xx = 0;
    float xy = 0;
    dual_inner_prod(x, x, x - t0, n, xx, xy);
    yy_lookup[0] = xx;
    float yy = xx;
    // yy_lookup[i] is the energy of x[-i..n-i), built by sliding from the frame energy and floored
    // at 0 against rounding.
    for (int i = 1; i <= max_period; ++i) {
        yy = yy + x[-i] * x[-i] - x[n - i] * x[n - i];
        yy_lookup[static_cast<size_t>(i)] = std::max(0.0f, yy);
    }
    yy = yy_lookup[static_cast<size_t>(t0)];
    float best_xy = xy;
    float best_yy = yy;
    const float g0 = compute_pitch_gain(xy, xx, yy);
    float g = g0;

    // Look for a pitch at T/k.
    for (int k = 2; k <= 15; ++k) {
        // t1 = round(t0 / k); for example, t0 = 100 and k = 3 gives 203 / 6 = 33.
        int t1 = (2 * t0 + k) / (2 * k);
        // t1 only shrinks as k grows, so once it is below the minimum, every later k is too.
        if (t1 < min_period) break;
        int t1b;
        if (k == 2) {
            // For k == 2 the second lag is t0 + t1, or t0 itself when that would pass max_period.
            // For example, t0 = 100 gives t1 = 50 and t1b = 150.
            t1b = (t1 + t0 > max_period) ? t0 : t0 + t1;
        } else {
            t1b = (2 * kSecondCheck[k] * t0 + k) / (2 * k);
        }
        float xy2 = 0;
        dual_inner_prod(x, x - t1, x - t1b, n, xy, xy2);
        // Correlation and energy are averaged over t1 and t1b, so a submultiple must hold at both
        // lags.
        xy = 0.5f * (xy + xy2);
        yy = 0.5f * (yy_lookup[static_cast<size_t>(t1)] + yy_lookup[static_cast<size_t>(t1b)]);
        float g1 = compute_pitch_gain(xy, xx, yy);
        float cont;
        // Continuity bonus: the full previous gain within 1 of the previous period, and half of it
        // within 2 if 5k^2 < t0.
        if (std::abs(t1 - prev_period) <= 1) {
            cont = prev_gain;
        } else if (std::abs(t1 - prev_period) <= 2 && 5 * k * k < t0) {
            cont = 0.5f * prev_gain;
        } else {
            cont = 0;
        }
        float thresh = std::max(0.3f, 0.7f * g0 - cont);
        // Bias against very short periods, which short-term correlation makes look strong.
        if (t1 < 3 * min_period) thresh = std::max(0.4f, 0.85f * g0 - cont);
        // Each k is tested against thresholds built from g0, not from the current best, so the
        // last accepted k wins.
        if (g1 > thresh) {
            best_xy = xy;
            best_yy = yy;
            t = t1;
            g = g1;
        }
    }
    best_xy = std::max(0.0f, best_xy);
    // Gain of the chosen lag, at least 0; it is 1 when the energy does not exceed the correlation.
    float pg = (best_yy <= best_xy) ? 1.0f : best_xy / (best_yy + 1);

    float xcorr[3];
    // Correlations at t - 1, t and t + 1, for the same 0.7 refinement as pitch_search.
    for (int k = 0; k < 3; ++k) xcorr[k] = inner_prod(x, x - (t + k - 1), n);
    int offset = 0;
    if ((xcorr[2] - xcorr[0]) > 0.7f * (xcorr[1] - xcorr[0])) {
        offset = 1;
    } else if ((xcorr[0] - xcorr[2]) > 0.7f * (xcorr[1] - xcorr[2])) {
        offset = -1;
    }
    if (pg > g) pg = g;
    // Back to full rate: twice the lag plus the one-sample offset, then floored at the unhalved
    // minimum.
    t0_io = 2 * t + offset;
    if (t0_io < min_period0) t0_io = min_period0;
    return pg;
}

}  // namespace rnn_vad
