// Default values of the two configuration records: the library's own defaults, read from default-constructed
// configuration structures.
#include "webrtc_apm/config_conversion.h"
#include "webrtc_apm/webrtc_apm.h"

extern "C" WEBRTC_APM_EXPORT void webrtc_apm_init_config(Aec3Config* aec3_config, ApmConfig* apm_config) {
    if (aec3_config) *aec3_config = webrtc_apm::from_library(webrtc::EchoCanceller3Config());
    if (apm_config) *apm_config = webrtc_apm::from_library(webrtc::AudioProcessing::Config());
}
