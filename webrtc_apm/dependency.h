// Declarations of facilities the audio-processing library exports without installing their headers: its
// push sinc resampler and its low-complexity voice activity detector.
#pragma once

#include <cstddef>
#include <cstdint>

namespace webrtc {

// Converts fixed-size chunks from one rate to another. The library's object is 64 bytes; the storage below is
// larger so a bigger build of the class still fits. Only the exported constructor, destructor and Resample are
// called (never through the vtable).
class PushSincResampler {
public:
    PushSincResampler(size_t source_frames, size_t destination_frames);
    ~PushSincResampler();
    PushSincResampler(const PushSincResampler&) = delete;
    PushSincResampler& operator=(const PushSincResampler&) = delete;

    // Resamples source_length (= source_frames) samples into destination; returns the samples written.
    size_t Resample(const float* source, size_t source_length, float* destination, size_t destination_capacity);

private:
    alignas(16) unsigned char storage_[256];
};

}  // namespace webrtc

extern "C" {
struct WebRtcVadInst;
WebRtcVadInst* WebRtcVad_Create();
void WebRtcVad_Free(WebRtcVadInst* handle);
int WebRtcVad_Init(WebRtcVadInst* handle);
int WebRtcVad_set_mode(WebRtcVadInst* handle, int mode);
int WebRtcVad_Process(WebRtcVadInst* handle, int fs, const int16_t* audio_frame, size_t frame_length);
}
