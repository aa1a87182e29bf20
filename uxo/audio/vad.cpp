/*
 * Implements the voice activity effect. Each Block is judged quiet or not by a speech detector and
 * an optional level gate, then queued. These decisions drive an active state with hangover, and
 * release() hands queued Blocks back one per call, marking each silent according to the state at
 * that moment. While inactive, with voice activity configured, a few Blocks are held back, so
 * those just before speech leave unmarked.
 */
#include "uxo/audio/vad.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <utility>

#include "rnn_vad/vad.h"
#include "vask/common/log.h"
#include "vask/common/log_target.h"

namespace uxo::audio {

namespace {

constexpr auto kLogTarget = vask::common::log_target("uxo::audio::vad");
// The speech detector expects 16-bit scale.
constexpr float kDownmixScale = 0.5f;
constexpr float kSampleScale = 32768.0f;

// Shortest round-trip form of a float, with ".0" on whole numbers ("0.9", "1.0", "-40.0", "NaN", "inf").
std::string float_text(float v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buffer[64];
    auto res = std::to_chars(buffer, buffer + sizeof buffer, v);
    std::string text(buffer, res.ptr);
    // Whole numbers get ".0": 1.0f prints as "1" and becomes "1.0". Exponent forms such as "1e+20"
    // are left alone.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string range_text(const std::optional<SensitivityRange>& range) {
    if (!range) return "None";
    return "Some(SensitivityRange { attack_threshold: " + float_text(range->attack_threshold) +
           ", release_threshold: " + float_text(range->release_threshold) + " })";
}

nlohmann::json threshold_json(float v) {
    // JSON has no NaN or infinity, so such thresholds become null.
    if (!std::isfinite(v)) return nullptr;
    return static_cast<double>(v);
}

nlohmann::json range_json(const std::optional<SensitivityRange>& range) {
    if (!range) return nullptr;
    nlohmann::json out = nlohmann::json::object();
    out["attack_threshold"] = threshold_json(range->attack_threshold);
    out["release_threshold"] = threshold_json(range->release_threshold);
    return out;
}

}  // namespace

std::string debug_string(const VadProcessorConfig& config) {
    return "VadProcessorConfig { voice_activity: " + range_text(config.voice_activity) +
           ", volume_gate: " + range_text(config.volume_gate) + " }";
}

VadProcessor::VadProcessor(const VadProcessorConfig& config)
    : config_(config), detector_(std::make_unique<rnn_vad::RnnVad>()) {
    KAVO_LOG(Debug, kLogTarget, "initializing vad; " + debug_string(config_));
}

VadProcessor::~VadProcessor() = default;

void VadProcessor::process(Block block) {
    bool quiet = false;
    if (config_.voice_activity) {
        // Hysteresis: the release threshold applies while active, the attack threshold while
        // inactive.
        const float threshold =
            active_ ? config_.voice_activity->release_threshold : config_.voice_activity->attack_threshold;
        float mono[kBlockFrames];
        const float* s = block.samples();
        for (std::size_t i = 0; i < kBlockFrames; ++i) {
            // Averages to mono at 16-bit scale; samples 0.5 and 0.5 give 16384.
            mono[i] = (s[2 * i] + s[2 * i + 1]) * kDownmixScale * kSampleScale;
        }
        const float first = detector_->process_frame(std::span<const float>(mono, rnn_vad::kFrameSize));
        const float second =
            detector_->process_frame(std::span<const float>(mono + rnn_vad::kFrameSize, rnn_vad::kFrameSize));
        // The two frames' results are combined as their maximum, never below 0.
        float probability = 0.0f;
        if (first > probability) probability = first;  // a NaN result never wins
        if (second > probability) probability = second;
        if (!(probability >= threshold)) quiet = true;  // a NaN threshold always fails
    }
    // Each stamp() adds one of the two quality-of-service timestamps this effect contributes.
    block.stamp();
    if (config_.volume_gate) {
        const float threshold =
            active_ ? config_.volume_gate->release_threshold : config_.volume_gate->attack_threshold;
        float sum = 0.0f;
        const float* s = block.samples();
        for (std::size_t i = 0; i < kBlockSamples; ++i) sum = std::fma(s[i], s[i], sum);
        const float rms = std::sqrt(sum / static_cast<float>(kBlockSamples));
        // Level in dB over all interleaved samples. The FLT_MIN floor turns an all-zero Block into
        // about -759 instead of minus infinity.
        const float level = 20.0f * std::log10(std::max(rms, FLT_MIN));
        if (!(level >= threshold)) quiet = true;
    }
    block.stamp();
    held_.push_back(std::move(block));
    update_state(quiet);
}

// With hangover H, an active effect stays active through H quiet Blocks, counting down to 0, and
// turns inactive on quiet Block H + 1. Any non-quiet Block restarts the count.
void VadProcessor::update_state(bool quiet) {
    if (!quiet) {
        if (!active_) KAVO_LOG(Debug, kLogTarget, "vad processor state changed to active");
        active_ = true;
        hangover_ = kVadHangoverBlocks;
    } else if (active_) {
        if (hangover_ > 0) {
            --hangover_;
        } else {
            KAVO_LOG(Debug, kLogTarget, "vad processor state changed to inactive");
            active_ = false;
        }
    }
}

void VadProcessor::release(BlockSlot& slot) {
    const std::size_t hold = (!active_ && config_.voice_activity) ? kVadLookBehindBlocks : 0;
    // At most one Block leaves per call, so a backlog shrinks only on calls that bring no Block.
    if (held_.size() > hold) {
        Block out = std::move(held_.front());
        held_.pop_front();
        out.is_silent = !active_;
        slot.emplace(std::move(out));
    }
}

void VadProcessor::process_slot(BlockSlot& slot) {
    // The Block is taken out first, so the slot ends up filled only if release() has a Block to
    // give.
    if (slot) {
        Block block = std::move(*slot);
        slot.reset();
        process(std::move(block));
    }
    release(slot);
}

nlohmann::json VadProcessor::dump() const {
    nlohmann::json out = nlohmann::json::object();
    out["buffer_size"] = held_.size();
    out["type"] = "vad";
    out["voice_activity"] = range_json(config_.voice_activity);
    out["volume_gate"] = range_json(config_.volume_gate);
    return out;
}

}  // namespace uxo::audio
