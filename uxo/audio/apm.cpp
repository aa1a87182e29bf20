/*
 * Runs capture audio through the webrtc_apm C library. processor_settings turns a WebrtcApmConfig
 * into integer-coded ProcessorSettings, processor_records turns those into the library's
 * configuration records, and ApmProcessor creates a two-channel 48 kHz handle from them.
 * ApmEffect::create builds that processor and fails when no handle came out; process then runs
 * each block as two interleaved 960-sample chunks, which the processor splits into left and right
 * arrays for the library and interleaves again afterwards. The library's integer results are
 * mapped to ApmError, and during processing they are only logged.
 */
#include "uxo/audio/apm.h"

#include <utility>

#include "vask/common/log.h"
#include "vask/common/log_target.h"
#include "webrtc_apm/webrtc_apm.h"

namespace uxo::audio {

namespace {
constexpr auto kLogTarget = vask::common::log_target("uxo::audio::apm");
// 480 frames of two channels give 960 interleaved samples.
constexpr std::size_t kChunkSamples = 960;  // 10 ms of 48 kHz stereo, interleaved
constexpr std::size_t kChunkFrames = 480;
}  // namespace

using vask::common::fail;
using vask::common::Result;

// The return after the switch covers values outside the enum.
const char* to_string(NoiseSuppressionLevel level) {
    switch (level) {
        case NoiseSuppressionLevel::None: return "None";
        case NoiseSuppressionLevel::Low: return "Low";
        case NoiseSuppressionLevel::Moderate: return "Moderate";
        case NoiseSuppressionLevel::High: return "High";
        case NoiseSuppressionLevel::VeryHigh: return "VeryHigh";
    }
    return "None";
}

const char* to_string(GainControllerVersion version) {
    switch (version) {
        case GainControllerVersion::None: return "None";
        case GainControllerVersion::V1: return "V1";
        case GainControllerVersion::V2: return "V2";
    }
    return "None";
}

std::string debug_string(const WebrtcApmConfig& c) {
    auto b = [](bool v) { return v ? std::string("true") : std::string("false"); };
    return "WebrtcApmConfig { echo_canceller: " + b(c.echo_canceller) + ", high_pass_filter: " +
           b(c.high_pass_filter) + ", pre_amplifier: " + b(c.pre_amplifier) + ", capture_level_adjustment: " +
           b(c.capture_level_adjustment) + ", noise_suppression_level: " + to_string(c.noise_suppression_level) +
           ", transient_suppressor: " + b(c.transient_suppressor) + ", gain_controller_version: " +
           to_string(c.gain_controller_version) + " }";
}

// Any code not listed, -1 included, maps to Unspecified.
ApmError apm_error_from_code(int code) {
    switch (code) {
        case 0: return ApmError::NoError;
        case -2: return ApmError::CreationFailed;
        case -3: return ApmError::UnsupportedComponent;
        case -4: return ApmError::UnsupportedFunction;
        case -5: return ApmError::NullPointer;
        case -6: return ApmError::BadParameter;
        case -7: return ApmError::BadSampleRate;
        case -8: return ApmError::BadDataLength;
        case -9: return ApmError::BadNumberChannels;
        case -10: return ApmError::File;
        case -11: return ApmError::StreamParameterNotSet;
        case -12: return ApmError::NotEnabled;
        case -13: return ApmError::BadStreamParameter;
        default: return ApmError::Unspecified;
    }
}

// Unspecified carries the same text as the fallback for values outside the enum.
const char* apm_error_message(ApmError error) {
    switch (error) {
        case ApmError::NoError: return "Ok";
        case ApmError::Unspecified: return "The given chunk size is not valid";
        case ApmError::CreationFailed: return "Creation failed";
        case ApmError::UnsupportedComponent: return "This component is not supported";
        case ApmError::UnsupportedFunction: return "This function is not supported";
        case ApmError::NullPointer: return "Null pointer in one of the buffers encountered";
        case ApmError::BadParameter: return "The given parameter is invalid";
        case ApmError::BadSampleRate: return "The given sample rate is not valid";
        case ApmError::BadDataLength: return "The data length is invalid";
        case ApmError::BadNumberChannels: return "Invalid number of channels";
        case ApmError::File: return "File error";
        case ApmError::StreamParameterNotSet: return "The parameter on the stream is not set";
        case ApmError::NotEnabled: return "Not enabled";
        case ApmError::BadStreamParameter: return "The given stream parameter is invalid";
    }
    return "The given chunk size is not valid";
}

// With no error recorded, a generic text is returned.
std::string ApmCreateError::message() const {
    if (!error) return "unknown apm error";
    return std::string("failed to initialize apm (") + apm_error_message(*error) + ")";
}

// Noise suppression is coded 0 to 3 for Low to VeryHigh and 4 for off; the gain controller is 0
// for V1, 1 for V2 and 2 for none. Setting voice_detector_mode to 4 makes the constructor skip the
// voice detector.
ProcessorSettings processor_settings(const WebrtcApmConfig& config) {
    ProcessorSettings s;
    s.echo_canceller = config.echo_canceller;
    s.high_pass_filter = config.high_pass_filter;
    s.transient_suppression = config.transient_suppressor;
    switch (config.noise_suppression_level) {
        case NoiseSuppressionLevel::None: s.noise_suppression = 4; break;
        case NoiseSuppressionLevel::Low: s.noise_suppression = 0; break;
        case NoiseSuppressionLevel::Moderate: s.noise_suppression = 1; break;
        case NoiseSuppressionLevel::High: s.noise_suppression = 2; break;
        case NoiseSuppressionLevel::VeryHigh: s.noise_suppression = 3; break;
    }
    switch (config.gain_controller_version) {
        case GainControllerVersion::None: s.gain_controller = 2; break;
        case GainControllerVersion::V1: s.gain_controller = 0; break;
        case GainControllerVersion::V2: s.gain_controller = 1; break;
    }
    // The module always runs without these two, whatever the configuration says.
    s.capture_level_adjustment = false;
    s.pre_amplifier = false;
    s.voice_detector_mode = 4;
    return s;
}

// The records start from the library's defaults, which webrtc_apm_init_config fills in, so it must
// run before the overrides below.
void processor_records(const ProcessorSettings& settings, Aec3Config& aec3, ApmConfig& config) {
    webrtc_apm_init_config(&aec3, &config);
    aec3.delay.default_delay = 5;

    config.pipeline.multi_channel_render = true;
    config.pipeline.multi_channel_capture = true;
    config.capture_level_adjustment.enabled = settings.capture_level_adjustment;
    config.capture_level_adjustment.pre_gain_factor = 1.0f;
    config.capture_level_adjustment.post_gain_factor = 1.0f;
    config.high_pass_filter.enabled = settings.high_pass_filter;
    config.high_pass_filter.apply_in_full_band = true;
    config.transient_suppression.enabled = settings.transient_suppression;
    config.echo_canceller.enabled = settings.echo_canceller;
    config.echo_canceller.mobile_mode = false;
    config.echo_canceller.enforce_high_pass_filtering = false;
    config.pre_amplifier.enabled = settings.pre_amplifier;
    config.pre_amplifier.fixed_gain_factor = 1.0f;
    // Level 4 or above turns suppression off; Moderate, coded 1, enables it at level 1.
    if (settings.noise_suppression >= 4) {
        config.noise_suppression.enabled = false;
    } else {
        config.noise_suppression.enabled = true;
        config.noise_suppression.level = settings.noise_suppression;
    }
    // Cases 0 and 1 enable one controller and leave the other at the library default; any other
    // code, 2 included, disables both.
    switch (settings.gain_controller) {
        case 0:
            config.gain_controller1.enabled = true;
            config.gain_controller1.mode = 1;  // adaptive digital
            config.gain_controller1.target_level_dbfs = 16;
            config.gain_controller1.compression_gain_db = 3;
            config.gain_controller1.enable_limiter = true;
            break;
        case 1:
            config.gain_controller2.enabled = true;
            config.gain_controller2.adaptive_digital.enabled = true;
            config.gain_controller2.adaptive_digital.headroom_db = 5.0f;
            config.gain_controller2.adaptive_digital.max_gain_db = 50.0f;
            config.gain_controller2.adaptive_digital.initial_gain_db = 15.0f;
            config.gain_controller2.adaptive_digital.max_gain_change_db_per_second = 6.0f;
            config.gain_controller2.adaptive_digital.max_output_noise_level_dbfs = -50.0f;
            break;
        default:
            config.gain_controller1.enabled = false;
            config.gain_controller2.enabled = false;
            break;
    }
}

// A failed creation leaves handle_ null instead of throwing; create and process_capture_frame
// check for that. processor_settings always sets mode 4, so a processor built from it gets no
// voice detector.
ApmProcessor::ApmProcessor(const ProcessorSettings& settings) {
    Aec3Config aec3;
    ApmConfig config;
    processor_records(settings, aec3, config);
    handle_ = webrtc_apm_create(2, 48000, &aec3, &config);
    if (handle_ && settings.voice_detector_mode != 4) {
        webrtc_apm_enable_vad(handle_);
        (void)webrtc_apm_set_vad_mode(handle_, settings.voice_detector_mode);
    }
}

ApmProcessor::~ApmProcessor() {
    if (handle_) webrtc_apm_destroy(handle_);
}

// The length is checked before the handle, so a wrong count reports BadDataLength even without a
// handle. Interleaved sample 2i goes to the left array and 2i+1 to the right.
Result<void, ApmError> ApmProcessor::process_capture_frame(float* samples, std::size_t count) {
    if (count != kChunkSamples) return fail(ApmError::BadDataLength);
    if (!handle_) return fail(ApmError::CreationFailed);
    for (std::size_t i = 0; i < kChunkFrames; ++i) {
        left_[i] = samples[2 * i];
        right_[i] = samples[2 * i + 1];
    }
    float* channels[2] = {left_.data(), right_.data()};
    // The library processes the two channel arrays in place.
    int code = webrtc_apm_process_stream(handle_, channels);
    // The samples are written back even when the library reports an error, so the caller gets
    // whatever the arrays then hold.
    for (std::size_t i = 0; i < kChunkFrames; ++i) {
        samples[2 * i] = left_[i];
        samples[2 * i + 1] = right_[i];
    }
    if (code == 0) return {};
    return fail(apm_error_from_code(code));
}

ApmEffect::ApmEffect(const WebrtcApmConfig& config, std::unique_ptr<ApmProcessor> processor)
    : config_(config), processor_(std::move(processor)) {}

// A null handle after construction is reported as CreationFailed.
Result<std::unique_ptr<ApmEffect>, ApmCreateError> ApmEffect::create(const WebrtcApmConfig& config) {
    KAVO_LOG(Debug, kLogTarget, "initializing apm; " + debug_string(config));
    auto processor = std::make_unique<ApmProcessor>(processor_settings(config));
    if (!processor->handle()) return fail(ApmCreateError{ApmError::CreationFailed});
    return std::unique_ptr<ApmEffect>(new ApmEffect(config, std::move(processor)));
}

// Replaces any earlier playback resampler; here only dump reads it.
void ApmEffect::set_playback(std::uint32_t sample_rate, bool stereo) {
    playback_.emplace(Resampler::new_ingress(sample_rate, stereo));
}

// A block holds two chunks, 1920 samples. A failing half is logged and the other half still runs,
// keeping whatever samples the failed half left.
void ApmEffect::process(Block& block) {
    for (std::size_t half = 0; half < 2; ++half) {
        auto result = processor_->process_capture_frame(block.samples() + half * kChunkSamples, kChunkSamples);
        if (!result) {
            KAVO_LOG(Warn, kLogTarget,
                     std::string("processing capture stream failed; ") + apm_error_message(result.error()));
        }
    }
}

// Until set_playback is called, the engine sample rate and stereo are reported.
nlohmann::json ApmEffect::dump() const {
    nlohmann::json out = nlohmann::json::object();
    out["sample_rate"] = playback_ ? playback_->sample_rate() : kEngineSampleRate;
    out["stereo"] = playback_ ? playback_->stereo() : true;
    out["type"] = "apm";
    return out;
}

}  // namespace uxo::audio
