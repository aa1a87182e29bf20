// Voice activity effect: decides Block by Block whether audio carries voice (a speech test on the recurrent
// speech detector's probability and/or a volume gate on the Block's level in dBFS, each with an attack and a
// release threshold), keeps a hangover of 15 Blocks after the last voiced one, holds up to two Blocks back while
// inactive (so the two Blocks before a speech onset go out as voice), and marks released Blocks silent or not.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "uxo/audio/block.h"

namespace rnn_vad {
class RnnVad;
}

namespace uxo::audio {

// Thresholds of one test: speech probabilities (0..1) for the speech test, levels in dBFS for the volume gate.
// The attack threshold applies while the effect is inactive, the release threshold while it is active.
struct SensitivityRange {
    float attack_threshold = 0.0f;
    float release_threshold = 0.0f;
};

struct VadProcessorConfig {
    std::optional<SensitivityRange> voice_activity;  // speech test; empty = not tested
    std::optional<SensitivityRange> volume_gate;     // volume gate; empty = not tested
};

// "VadProcessorConfig { voice_activity: Some(SensitivityRange { attack_threshold: 0.9, ... }), volume_gate: None }"
std::string debug_string(const VadProcessorConfig& config);

inline constexpr std::uint32_t kVadHangoverBlocks = 15;
inline constexpr std::size_t kVadLookBehindBlocks = 2;

class VadProcessor {
public:
    explicit VadProcessor(const VadProcessorConfig& config);
    ~VadProcessor();
    VadProcessor(const VadProcessor&) = delete;
    VadProcessor& operator=(const VadProcessor&) = delete;

    // Analyses the Block (two detector frames and/or the level), stamps it twice, appends it to the held queue
    // and updates the state.
    void process(Block block);

    // The pipeline step: analyse the slot's Block if there is one, then release at most one held Block into
    // the slot.
    void process_slot(BlockSlot& slot);

    // {"buffer_size": n, "type": "vad", "voice_activity": {...} | null, "volume_gate": {...} | null}
    nlohmann::json dump() const;

    const VadProcessorConfig& config() const { return config_; }
    bool active() const { return active_; }
    std::uint32_t hangover() const { return hangover_; }
    std::size_t buffer_size() const { return held_.size(); }

private:
    void update_state(bool quiet);
    void release(BlockSlot& slot);

    VadProcessorConfig config_;
    bool active_ = false;
    std::uint32_t hangover_ = 0;
    std::deque<Block> held_;
    std::unique_ptr<rnn_vad::RnnVad> detector_;
};

}  // namespace uxo::audio
