// Member-by-member conversion between the C configuration records and the library's own structures.
#pragma once

#include "webrtc_apm/library.h"
#include "webrtc_apm/webrtc_apm.h"

namespace webrtc_apm {

webrtc::AudioProcessing::Config to_library(const ApmConfig& record);
ApmConfig from_library(const webrtc::AudioProcessing::Config& config);

webrtc::EchoCanceller3Config to_library(const Aec3Config& record);
Aec3Config from_library(const webrtc::EchoCanceller3Config& config);

}  // namespace webrtc_apm
