// The webrtc_apm_ C interface over the installed audio-processing module (0.3 API).
//
// The configuration record describes the newer module; here it is mapped onto the 0.3 components (see
// README.md): the classic echo canceller, gain controller 1 (gain controller 2 runs as gain controller 1 in
// adaptive digital mode), transient suppression through ExperimentalNs, and the pre-amplifier and capture level
// adjustment as plain gains applied around the module. The module is created with ExperimentalAgc off (else
// the gain-control setters silently do nothing), and the stream delay is set before every capture call (with
// echo cancellation on, 0.3 otherwise skips all capture processing).
#include "webrtc_apm/webrtc_apm.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "webrtc_apm/capture_vad.h"

struct ApmHandle {
    std::shared_ptr<webrtc::AudioProcessing> module;
    std::unique_ptr<webrtc_apm::CaptureVad> capture_vad;
    webrtc::StreamConfig stream_config;
    ApmConfig config{};     // the configuration as applied
    Aec3Config aec3{};      // kept, not honoured by the installed module
    bool has_aec3 = false;
    int32_t stream_delay_ms = 0;  // reapplied before every capture chunk
    int analog_level = 255;       // fed back to the analog gain controller
};

namespace {

using webrtc::AudioProcessing;

void fill_options(webrtc::Config& options, bool transient_suppression) {
    options.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    // The delay between render and capture is never known here: let the echo canceller estimate it.
    options.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    options.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    options.Set<webrtc::ExperimentalNs>(new webrtc::ExperimentalNs(transient_suppression));
}

int clamp_int(double value, int lo, int hi) {
    if (std::isnan(value)) return lo;
    return static_cast<int>(std::clamp(std::lround(std::clamp(value, -1e6, 1e6)), static_cast<long>(lo),
                                       static_cast<long>(hi)));
}

bool analog_mode(const ApmConfig& c) { return c.gain_controller1.enabled && c.gain_controller1.mode == 0; }

void apply_config(ApmHandle& h, const ApmConfig& c) {
    AudioProcessing& m = *h.module;
    m.high_pass_filter()->Enable(c.high_pass_filter.enabled);

    const bool ec = c.echo_canceller.enabled;
    if (ec && c.echo_canceller.mobile_mode) {
        m.echo_cancellation()->Enable(false);
        m.echo_control_mobile()->Enable(true);
    } else {
        m.echo_control_mobile()->Enable(false);
        if (ec) m.echo_cancellation()->enable_drift_compensation(false);
        m.echo_cancellation()->Enable(ec);
    }

    if (c.noise_suppression.enabled) {
        int level = std::clamp<int32_t>(c.noise_suppression.level, 0, 3);
        m.noise_suppression()->set_level(static_cast<webrtc::NoiseSuppression::Level>(level));
        m.noise_suppression()->Enable(true);
    } else {
        m.noise_suppression()->Enable(false);
    }

    if (c.transient_suppression.enabled != h.config.transient_suppression.enabled) {
        webrtc::Config options;
        fill_options(options, c.transient_suppression.enabled);
        m.SetExtraOptions(options);
    }

    webrtc::GainControl& gc = *m.gain_control();
    if (c.gain_controller1.enabled) {
        const auto& g1 = c.gain_controller1;
        int mode = std::clamp<int32_t>(g1.mode, 0, 2);
        gc.set_mode(static_cast<webrtc::GainControl::Mode>(mode));
        if (mode == 0) gc.set_analog_level_limits(0, 255);
        gc.set_target_level_dbfs(g1.target_level_dbfs);
        gc.set_compression_gain_db(g1.compression_gain_db);
        gc.enable_limiter(g1.enable_limiter);
        gc.Enable(true);
    } else if (c.gain_controller2.enabled) {
        // Closest available: the first controller's adaptive digital mode, the headroom as its target level
        // below full scale and the fixed digital gain on top of its default compression gain.
        const auto& g2 = c.gain_controller2;
        gc.set_mode(webrtc::GainControl::kAdaptiveDigital);
        gc.set_target_level_dbfs(clamp_int(g2.adaptive_digital.headroom_db, 0, 31));
        gc.set_compression_gain_db(clamp_int(9.0 + g2.fixed_digital.gain_db, 0, 90));
        gc.enable_limiter(true);
        gc.Enable(true);
    } else {
        gc.Enable(false);
    }
    if (analog_mode(c) && !analog_mode(h.config)) {
        h.analog_level = std::clamp<int32_t>(c.capture_level_adjustment.analog_mic_gain_emulation.initial_level, 0, 255);
    }
    h.config = c;
}

void apply_gain(ApmHandle& h, float* const* channels, float gain) {
    if (gain == 1.0f) return;
    const size_t frames = h.stream_config.num_frames();
    for (int ch = 0; ch < h.stream_config.num_channels(); ++ch) {
        for (size_t i = 0; i < frames; ++i) channels[ch][i] *= gain;
    }
}

bool channels_present(const ApmHandle& h, float* const* channels) {
    if (!channels) return false;
    for (int ch = 0; ch < h.stream_config.num_channels(); ++ch) {
        if (!channels[ch]) return false;
    }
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
    webrtc_apm_init_config(&handle->aec3, &handle->config);
    if (aec3_config) {
        handle->aec3 = *aec3_config;
        handle->has_aec3 = true;
    }

    ApmConfig config = handle->config;
    if (apm_config) config = *apm_config;
    webrtc::Config options;
    fill_options(options, config.transient_suppression.enabled);
    AudioProcessing* module = AudioProcessing::Create(options);
    if (!module) return nullptr;
    handle->module.reset(module);
    handle->config.transient_suppression.enabled = config.transient_suppression.enabled;
    apply_config(*handle, config);

    handle->capture_vad = std::make_unique<webrtc_apm::CaptureVad>(sample_rate_hz);
    handle->stream_config = webrtc::StreamConfig(sample_rate_hz, static_cast<int>(num_channels));

    webrtc::ProcessingConfig processing;
    for (auto& stream : processing.streams) stream = handle->stream_config;
    (void)handle->module->Initialize(processing);
    return handle.release();
}

WEBRTC_APM_EXPORT void webrtc_apm_destroy(ApmHandle* handle) { delete handle; }

WEBRTC_APM_EXPORT void webrtc_apm_set_config(ApmHandle* handle, const ApmConfig* config) {
    if (!handle || !config) return;
    apply_config(*handle, *config);
}

WEBRTC_APM_EXPORT void webrtc_apm_get_config(ApmHandle* handle, ApmConfig* config) {
    if (!handle || !config) return;
    ApmConfig out = handle->config;
    AudioProcessing& m = *handle->module;
    out.high_pass_filter.enabled = m.high_pass_filter()->is_enabled();
    out.echo_canceller.enabled = m.echo_cancellation()->is_enabled() || m.echo_control_mobile()->is_enabled();
    out.noise_suppression.enabled = m.noise_suppression()->is_enabled();
    if (out.noise_suppression.enabled) out.noise_suppression.level = m.noise_suppression()->level();
    if (out.gain_controller1.enabled) {
        // The module keeps its previous value for a setting it rejected.
        const webrtc::GainControl& gc = *m.gain_control();
        out.gain_controller1.mode = gc.mode();
        out.gain_controller1.target_level_dbfs = gc.target_level_dbfs();
        out.gain_controller1.compression_gain_db = gc.compression_gain_db();
        out.gain_controller1.enable_limiter = gc.is_limiter_enabled();
    }
    *config = out;
}

WEBRTC_APM_EXPORT int32_t webrtc_apm_process_reverse_stream(ApmHandle* handle, float* const* channels) {
    if (!handle || !channels_present(*handle, channels)) return WEBRTC_APM_NULL_POINTER;
    return handle->module->ProcessReverseStream(channels, handle->stream_config, handle->stream_config, channels);
}

WEBRTC_APM_EXPORT int32_t webrtc_apm_process_stream(ApmHandle* handle, float* const* channels) {
    if (!handle || !channels_present(*handle, channels)) return WEBRTC_APM_NULL_POINTER;
    ApmHandle& h = *handle;
    AudioProcessing& m = *h.module;
    const ApmConfig& c = h.config;
    float pre_gain = 1.0f;
    if (c.pre_amplifier.enabled) pre_gain *= c.pre_amplifier.fixed_gain_factor;
    if (c.capture_level_adjustment.enabled) pre_gain *= c.capture_level_adjustment.pre_gain_factor;
    apply_gain(h, channels, pre_gain);

    (void)m.set_stream_delay_ms(h.stream_delay_ms);
    const bool analog = analog_mode(c);
    if (analog) (void)m.gain_control()->set_stream_analog_level(h.analog_level);
    int code = m.ProcessStream(channels, h.stream_config, h.stream_config, channels);
    if (analog) h.analog_level = m.gain_control()->stream_analog_level();

    if (c.capture_level_adjustment.enabled) apply_gain(h, channels, c.capture_level_adjustment.post_gain_factor);
    h.capture_vad->run(channels[0]);
    return code;
}

WEBRTC_APM_EXPORT int32_t webrtc_apm_set_stream_delay(ApmHandle* handle, int32_t delay_ms) {
    if (!handle) return WEBRTC_APM_NULL_POINTER;
    int code = handle->module->set_stream_delay_ms(delay_ms);
    handle->stream_delay_ms = handle->module->stream_delay_ms();
    return code;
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
