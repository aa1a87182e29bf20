#include "webrtc_apm/echo_canceller3_factory.h"

#include <optional>

#include <modules/audio_processing/aec3/echo_canceller3.h>

namespace webrtc_apm {

std::unique_ptr<webrtc::EchoControl> EchoCanceller3Factory::Create(int sample_rate_hz, int num_render_channels,
                                                                    int num_capture_channels) {
    // No separate configuration for multi-channel content: the given one holds for every layout.
    return std::make_unique<webrtc::EchoCanceller3>(config_, std::nullopt, sample_rate_hz,
                                                    static_cast<size_t>(num_render_channels),
                                                    static_cast<size_t>(num_capture_channels));
}

}  // namespace webrtc_apm
