/*
 * Detects voice in each capture chunk. run() resamples frame_size floats to 80 samples, converts
 * them to 16-bit and asks the detector at 8000 Hz. The result holds until the next run.
 */
#include "webrtc_apm/capture_vad.h"

#include <cmath>

namespace webrtc_apm {

CaptureVad::CaptureVad(int32_t sample_rate_hz)
    : frame_size_(static_cast<int32_t>(static_cast<uint32_t>(sample_rate_hz) * 10u / 1000u)) {
    resampler_ = std::make_unique<webrtc::PushSincResampler>(static_cast<size_t>(frame_size_), f32_.size());
    detector_ = WebRtcVad_Create();
    if (detector_) {
        (void)WebRtcVad_Init(detector_);
        (void)WebRtcVad_set_mode(detector_, 0);
    }
}

CaptureVad::~CaptureVad() {
    if (detector_) WebRtcVad_Free(detector_);
}

int16_t CaptureVad::to_s16(float value) {
    float scaled = value * 32768.0f;
    // The negated comparison also catches NaN, which becomes 0; values below the range become
    // -32768.
    if (!(scaled >= -32768.0f)) scaled = std::isnan(scaled) ? 0.0f : -32768.0f;
    if (scaled > 32767.0f) scaled = 32767.0f;
    return static_cast<int16_t>(scaled);  // truncates toward zero
}

void CaptureVad::run(const float* channel0) {
    voice_detected_ = false;
    if (!enabled_ || !detector_ || !channel0) return;
    size_t produced = resampler_->Resample(channel0, static_cast<size_t>(frame_size_), f32_.data(), f32_.size());
    // A short resample leaves the decision false.
    if (produced != f32_.size()) return;
    for (size_t i = 0; i < f32_.size(); ++i) s16_[i] = to_s16(f32_[i]);
    // Any detector result other than 1 counts as no voice.
    voice_detected_ = WebRtcVad_Process(detector_, 8000, s16_.data(), s16_.size()) == 1;
}

int32_t CaptureVad::set_mode(int32_t mode) {
    if (!detector_) return -1;
    int result = WebRtcVad_set_mode(detector_, mode);
    // mode() reports the last accepted mode.
    if (result == 0) mode_ = mode;
    return result;
}

}  // namespace webrtc_apm
