// Audio-processing effect: runs the WebRTC audio-processing module (echo cancellation, noise suppression, gain
// control, high-pass filter, transient suppression) over each Block in place, as two 10 ms chunks, through the
// webrtc_apm_ C interface. Processing failures are logged and never stop the audio.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "uxo/audio/block.h"
#include "uxo/audio/resampler.h"
#include "vask/common/result.h"

struct ApmHandle;
struct ApmConfig;
struct Aec3Config;

namespace uxo::audio {

enum class NoiseSuppressionLevel : std::uint8_t { None = 0, Low = 1, Moderate = 2, High = 3, VeryHigh = 4 };
enum class GainControllerVersion : std::uint8_t { None = 0, V1 = 1, V2 = 2 };

const char* to_string(NoiseSuppressionLevel level);  // "None", "Low", ...
const char* to_string(GainControllerVersion version);  // "None", "V1", "V2"

struct WebrtcApmConfig {
    bool echo_canceller = false;
    bool high_pass_filter = false;
    bool pre_amplifier = false;            // not honoured: the module always runs without it
    bool capture_level_adjustment = false; // not honoured: the module always runs without it
    NoiseSuppressionLevel noise_suppression_level = NoiseSuppressionLevel::None;
    bool transient_suppressor = false;
    GainControllerVersion gain_controller_version = GainControllerVersion::None;
};

// "WebrtcApmConfig { echo_canceller: true, high_pass_filter: false, ..., noise_suppression_level: Moderate, ... }"
std::string debug_string(const WebrtcApmConfig& config);

// The module's error codes (0 is success and never an ApmError).
enum class ApmError {
    NoError,
    Unspecified,
    CreationFailed,
    UnsupportedComponent,
    UnsupportedFunction,
    NullPointer,
    BadParameter,
    BadSampleRate,
    BadDataLength,
    BadNumberChannels,
    File,
    StreamParameterNotSet,
    NotEnabled,
    BadStreamParameter,
};

// The error for a module code: -1..-13 map to their variants, any other non-zero code to Unspecified.
ApmError apm_error_from_code(int code);
const char* apm_error_message(ApmError error);

// Failure to create the processing module: "failed to initialize apm ({})" or "unknown apm error".
struct ApmCreateError {
    std::optional<ApmError> error;
    std::string message() const;
};

// The processor's inputs, one byte each.
struct ProcessorSettings {
    bool capture_level_adjustment = false;
    bool high_pass_filter = false;
    bool transient_suppression = false;
    bool echo_canceller = false;
    bool pre_amplifier = false;
    std::uint8_t gain_controller = 2;      // 0 = version 1, 1 = version 2, 2 = none
    std::uint8_t voice_detector_mode = 4;  // 0..3; 4 = none
    std::uint8_t noise_suppression = 4;    // 0 low .. 3 very high; 4 = none
};

ProcessorSettings processor_settings(const WebrtcApmConfig& config);

// The two module records a processor is created with for these settings.
void processor_records(const ProcessorSettings& settings, Aec3Config& aec3, ApmConfig& config);

// One processing module instance for 2 channels at 48 kHz, behind the webrtc_apm_ C interface.
class ApmProcessor {
public:
    explicit ApmProcessor(const ProcessorSettings& settings);
    ~ApmProcessor();
    ApmProcessor(const ApmProcessor&) = delete;
    ApmProcessor& operator=(const ApmProcessor&) = delete;

    // 960 interleaved stereo samples (10 ms), processed in place. BadDataLength (samples untouched) when the
    // count is not 960.
    vask::common::Result<void, ApmError> process_capture_frame(float* samples, std::size_t count);

    ApmHandle* handle() { return handle_; }

private:
    ApmHandle* handle_ = nullptr;
    std::array<float, 480> left_{};
    std::array<float, 480> right_{};
};

class ApmEffect {
public:
    // Logs the configuration and creates the processing module.
    static vask::common::Result<std::unique_ptr<ApmEffect>, ApmCreateError> create(const WebrtcApmConfig& config);

    // Creates the playback-side converter (an ingress resampler for that rate and layout). No operation passes
    // playback audio yet; the rate and layout are what dump reports.
    void set_playback(std::uint32_t sample_rate, bool stereo);

    // Processes samples 0..959 and 960..1919 in place; a failing half logs one WARN line.
    void process(Block& block);

    // {"sample_rate": playback rate, "stereo": playback stereo, "type": "apm"}
    nlohmann::json dump() const;

    const WebrtcApmConfig& config() const { return config_; }
    ApmProcessor& processor() { return *processor_; }

private:
    ApmEffect(const WebrtcApmConfig& config, std::unique_ptr<ApmProcessor> processor);

    WebrtcApmConfig config_;
    std::unique_ptr<ApmProcessor> processor_;
    std::optional<Resampler> playback_;
};

}  // namespace uxo::audio
