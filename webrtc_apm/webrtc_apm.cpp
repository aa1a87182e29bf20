// The webrtc_apm_ C interface over the audio-processing module of webrtc-audio-processing 2.1.
//
// The module is made by the library's builder from the configuration record and, when an echo canceller 3
// record is given, with an echo-control factory built from it. A module given such a factory runs its echo
// canceller whatever the configuration says, so the factory is given only while the configuration asks for the
// echo canceller 3 (enabled, not mobile mode), and the module is built again when that changes.
// Configuration is applied to and read back from the module itself. The module's analog gain recommendation is fed back as the applied level before every
// capture chunk, so an analog gain controller running without a real microphone volume sees its own level.
#include "webrtc_apm/webrtc_apm.h"

#include <memory>
#include <new>
#include <optional>

#include "webrtc_apm/capture_vad.h"
#include "webrtc_apm/config_conversion.h"
#include "webrtc_apm/echo_canceller3_factory.h"
#include "webrtc_apm/library.h"

struct ApmHandle {
    webrtc::scoped_refptr<webrtc::AudioProcessing> module;
    std::optional<webrtc::EchoCanceller3Config> aec3;  // from the record given at creation
    bool module_has_aec3_factory = false;
    std::unique_ptr<webrtc_apm::CaptureVad> capture_vad;
    webrtc::StreamConfig stream_config;
    int analog_level = 255;  // the level last recommended by the module, given back as applied
};

namespace {

bool channels_present(const ApmHandle& h, float* const* channels) {
    if (!channels) return false;
    for (size_t ch = 0; ch < h.stream_config.num_channels(); ++ch) {
        if (!channels[ch]) return false;
    }
    return true;
}

bool wants_aec3_factory(const ApmHandle& h, const webrtc::AudioProcessing::Config& config) {
    return h.aec3 && config.echo_canceller.enabled && !config.echo_canceller.mobile_mode;
}

// Builds the module for this configuration and initialises it for the handle's streams.
bool build_module(ApmHandle& h, const std::optional<webrtc::AudioProcessing::Config>& config) {
    webrtc::AudioProcessingBuilder builder;
    const bool factory = wants_aec3_factory(h, config.value_or(webrtc::AudioProcessing::Config()));
    if (factory) builder.SetEchoControlFactory(std::make_unique<webrtc_apm::EchoCanceller3Factory>(*h.aec3));
    if (config) builder.SetConfig(*config);
    auto module = builder.Create();
    if (!module) return false;
    webrtc::ProcessingConfig processing;
    for (auto& stream : processing.streams) stream = h.stream_config;
    (void)module->Initialize(processing);
    h.module = std::move(module);
    h.module_has_aec3_factory = factory;
    return true;
}

}  // namespace

extern "C" {

WEBRTC_APM_EXPORT ApmHandle* webrtc_apm_create(uint32_t num_channels, int32_t sample_rate_hz,
                                               const Aec3Config* aec3_config, const ApmConfig* apm_config) {
    if (sample_rate_hz < WEBRTC_APM_MIN_SAMPLE_RATE || sample_rate_hz > WEBRTC_APM_MAX_SAMPLE_RATE) return nullptr;
    if (num_channels == 0 || num_channels > WEBRTC_APM_MAX_CHANNELS) return nullptr;

    auto handle = std::unique_ptr<ApmHandle>(new (std::nothrow) ApmHandle());
    if (!handle) return nullptr;

    if (aec3_config) handle->aec3 = webrtc_apm::to_library(*aec3_config);
    std::optional<webrtc::AudioProcessing::Config> config;
    if (apm_config) {
        config = webrtc_apm::to_library(*apm_config);
        handle->analog_level = config->capture_level_adjustment.analog_mic_gain_emulation.initial_level;
    }
    handle->stream_config = webrtc::StreamConfig(sample_rate_hz, num_channels);
    if (!build_module(*handle, config)) return nullptr;
    handle->capture_vad = std::make_unique<webrtc_apm::CaptureVad>(sample_rate_hz);
    return handle.release();
}

WEBRTC_APM_EXPORT void webrtc_apm_destroy(ApmHandle* handle) { delete handle; }

WEBRTC_APM_EXPORT void webrtc_apm_set_config(ApmHandle* handle, const ApmConfig* config) {
    if (!handle || !config) return;
    const webrtc::AudioProcessing::Config library = webrtc_apm::to_library(*config);
    if (wants_aec3_factory(*handle, library) != handle->module_has_aec3_factory) {
        const int delay_ms = handle->module->stream_delay_ms();
        if (build_module(*handle, library)) {
            (void)handle->module->set_stream_delay_ms(delay_ms);
            return;
        }
    }
    handle->module->ApplyConfig(library);
}

WEBRTC_APM_EXPORT void webrtc_apm_get_config(ApmHandle* handle, ApmConfig* config) {
    if (!handle || !config) return;
    *config = webrtc_apm::from_library(handle->module->GetConfig());
}

WEBRTC_APM_EXPORT int32_t webrtc_apm_process_reverse_stream(ApmHandle* handle, float* const* channels) {
    if (!handle || !channels_present(*handle, channels)) return WEBRTC_APM_NULL_POINTER;
    return handle->module->ProcessReverseStream(channels, handle->stream_config, handle->stream_config, channels);
}

WEBRTC_APM_EXPORT int32_t webrtc_apm_process_stream(ApmHandle* handle, float* const* channels) {
    if (!handle || !channels_present(*handle, channels)) return WEBRTC_APM_NULL_POINTER;
    ApmHandle& h = *handle;
    h.module->set_stream_analog_level(h.analog_level);
    int code = h.module->ProcessStream(channels, h.stream_config, h.stream_config, channels);
    h.analog_level = h.module->recommended_stream_analog_level();
    h.capture_vad->run(channels[0]);
    return code;
}

WEBRTC_APM_EXPORT int32_t webrtc_apm_set_stream_delay(ApmHandle* handle, int32_t delay_ms) {
    if (!handle) return WEBRTC_APM_NULL_POINTER;
    return handle->module->set_stream_delay_ms(delay_ms);
}

WEBRTC_APM_EXPORT int32_t webrtc_apm_get_stream_delay(ApmHandle* handle) {
    if (!handle) return WEBRTC_APM_NULL_POINTER;
    return handle->module->stream_delay_ms();
}

WEBRTC_APM_EXPORT void webrtc_apm_enable_vad(ApmHandle* handle) {
    if (handle) handle->capture_vad->set_enabled(true);
}

WEBRTC_APM_EXPORT void webrtc_apm_disable_vad(ApmHandle* handle) {
    if (handle) handle->capture_vad->set_enabled(false);
}

WEBRTC_APM_EXPORT uint8_t webrtc_apm_get_vad_status(ApmHandle* handle) {
    if (!handle) return 0;
    const auto& vad = *handle->capture_vad;
    return vad.enabled() ? (vad.voice_detected() ? 1 : 0) : 1;
}

WEBRTC_APM_EXPORT int32_t webrtc_apm_set_vad_mode(ApmHandle* handle, int32_t mode) {
    if (!handle) return WEBRTC_APM_NULL_POINTER;
    return handle->capture_vad->set_mode(mode);
}

WEBRTC_APM_EXPORT int32_t webrtc_apm_get_vad_mode(ApmHandle* handle) {
    if (!handle) return WEBRTC_APM_NULL_POINTER;
    return handle->capture_vad->mode();
}

}  // extern "C"
