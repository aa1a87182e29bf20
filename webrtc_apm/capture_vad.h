// CaptureVad: the low-complexity voice activity detector run on channel 0 of the processed capture audio,
// after resampling one 10 ms chunk to 80 samples at 8 kHz.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include <common_audio/resampler/push_sinc_resampler.h>
#include <common_audio/vad/include/webrtc_vad.h>

namespace webrtc_apm {

class CaptureVad {
public:
    // frame size = sample rate x 10 / 1000 (unsigned 32-bit arithmetic); mode 0; disabled; no voice.
    explicit CaptureVad(int32_t sample_rate_hz);
    ~CaptureVad();
    CaptureVad(const CaptureVad&) = delete;
    CaptureVad& operator=(const CaptureVad&) = delete;

    // Recomputes the decision from the first frame-size samples of channel 0 (false when disabled).
    void run(const float* channel0);

    // Passes the mode to the detector; stores it when the detector accepts it. Returns the detector's result.
    int32_t set_mode(int32_t mode);
    int32_t mode() const { return mode_; }

    void set_enabled(bool enabled) { enabled_ = enabled; }
    bool enabled() const { return enabled_; }
    bool voice_detected() const { return voice_detected_; }
    int32_t frame_size() const { return frame_size_; }

    // float (full scale 1.0) to 16-bit: x 32768, clamped to [-32768, 32767], truncated toward zero.
    static int16_t to_s16(float value);

private:
    VadInst* detector_ = nullptr;
    int32_t frame_size_ = 0;
    int32_t mode_ = 0;
    std::unique_ptr<webrtc::PushSincResampler> resampler_;
    std::array<int16_t, 80> s16_{};
    std::array<float, 80> f32_{};
    bool voice_detected_ = false;
    bool enabled_ = false;
};

}  // namespace webrtc_apm
