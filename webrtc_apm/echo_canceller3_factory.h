// The echo-control factory that gives the module an echo canceller 3 built from a given configuration.
#pragma once

#include <memory>

#include "webrtc_apm/library.h"

namespace webrtc_apm {

class EchoCanceller3Factory : public webrtc::EchoControlFactory {
public:
    explicit EchoCanceller3Factory(const webrtc::EchoCanceller3Config& config) : config_(config) {}

    std::unique_ptr<webrtc::EchoControl> Create(int sample_rate_hz, int num_render_channels,
                                                int num_capture_channels) override;

private:
    const webrtc::EchoCanceller3Config config_;
};

}  // namespace webrtc_apm
