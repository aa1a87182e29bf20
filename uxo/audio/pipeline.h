// Pipeline: the shared, lock-guarded, ordered list of audio effects that every 20 ms Block of an encoder or a
// decoder passes through. Copies of a Pipeline refer to the same list (the codec holds one, each Python
// KavoPipeline another); the list lives until the last copy is gone.
//
// Every operation takes the list's lock for its whole duration. If an operation ends in an internal failure
// (an exception) while it holds the lock, the list is poisoned for good: every operation then fails with
// LockPoisoned, except len() (which reports 0) and dump() (which throws std::runtime_error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "uxo/audio/apm.h"
#include "uxo/audio/block.h"
#include "uxo/audio/effect.h"
#include "uxo/audio/vad.h"
#include "vask/common/result.h"

namespace uxo::audio {

struct PipelineError {
    enum class Kind { IndexOutOfBounds, EffectNotFound, LockPoisoned, AudioProcessingFailed };

    Kind kind = Kind::LockPoisoned;
    std::uint64_t index = 0;       // IndexOutOfBounds: the offending index
    std::string name;         // IndexOutOfBounds: "index" or "new_index"
    std::uint64_t max = 0;         // IndexOutOfBounds: the number of effects
    std::uint32_t effect_id = 0;   // EffectNotFound
    std::optional<ApmCreateError> cause;  // AudioProcessingFailed: the creation error

    static PipelineError index_out_of_bounds(std::uint64_t index, std::string name, std::uint64_t max);
    static PipelineError effect_not_found(std::uint32_t effect_id);
    static PipelineError lock_poisoned();
    static PipelineError audio_processing_failed(ApmCreateError cause);

    // "index {} out of bounds for {} (max: {})", "effect with id {} not found", "lock poisoned",
    // "audio processing failed: {}".
    std::string message() const;
};

// Takes the next process-wide effect id: an atomic counter shared by all pipelines, never 0.
std::uint32_t next_effect_id();

class Pipeline {
public:
    // A new, empty list.
    Pipeline();

    // Creates a voice activity effect (before taking the lock or checking the index) and inserts it.
    vask::common::Result<std::uint32_t, PipelineError> insert_vad(std::size_t index, const VadProcessorConfig& config);
    // Creates an audio-processing effect (before taking the lock or checking the index) and inserts it;
    // AudioProcessingFailed when the module cannot be created.
    vask::common::Result<std::uint32_t, PipelineError> insert_apm(std::size_t index, std::uint32_t playback_sample_rate,
                                                             bool playback_stereo, const WebrtcApmConfig& config);
    // Places an effect at index (0..len, len appends) and returns its new id; a rejected effect is released
    // and takes no id.
    vask::common::Result<std::uint32_t, PipelineError> insert(std::size_t index, Effect effect);

    // Number of effects; 0 when poisoned.
    std::size_t len() const;
    vask::common::Result<std::uint32_t, PipelineError> get_effect_id(std::size_t index) const;
    vask::common::Result<std::size_t, PipelineError> get_effect_index(std::uint32_t effect_id) const;
    // new_index names a slot of the list before the move: the effect lands in front of the effect that stood
    // there, or last when new_index equals the count. The index is checked before the id is looked up.
    vask::common::Result<void, PipelineError> move_effect(std::uint32_t effect_id, std::size_t new_index);
    vask::common::Result<void, PipelineError> remove_effect(std::uint32_t effect_id);

    // Runs one Block through every effect in order. The result is empty when an effect holds Blocks back.
    // LockPoisoned loses the Block.
    vask::common::Result<std::optional<Block>, PipelineError> process(Block block);

    // A JSON array with one object per effect, in list order (ids not included). Throws std::runtime_error
    // when the list is poisoned.
    nlohmann::json dump() const;

    // True when both handles refer to the same list.
    bool same_list(const Pipeline& other) const { return state_ == other.state_; }

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace uxo::audio
