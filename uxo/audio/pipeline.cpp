/*
 * Manages the effect list behind Pipeline handles: a State holds a mutex, a poisoned flag and the
 * ordered entries, each an effect paired with a process-wide id. Mutating calls and process() do
 * their work inside guarded(), which holds the lock for the whole call and sets the flag if
 * anything throws. Read-only calls take the lock directly and only check the flag. Nothing ever
 * clears the flag. Effects are created outside the lock and are only placed, moved or dropped
 * under it.
 */
#include "uxo/audio/pipeline.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "vask/common/log.h"
#include "vask/common/log_target.h"

namespace uxo::audio {

using vask::common::fail;
using vask::common::Result;

namespace {
// Uses the same target name as the voice activity effect's own log, so the too-many-effects
// warning appears among its messages.
constexpr auto kVadLogTarget = vask::common::log_target("uxo::audio::vad");
}  // namespace

PipelineError PipelineError::index_out_of_bounds(std::uint64_t index, std::string name, std::uint64_t max) {
    PipelineError e;
    e.kind = Kind::IndexOutOfBounds;
    e.index = index;
    e.name = std::move(name);
    e.max = max;
    return e;
}

PipelineError PipelineError::effect_not_found(std::uint32_t effect_id) {
    PipelineError e;
    e.kind = Kind::EffectNotFound;
    e.effect_id = effect_id;
    return e;
}

PipelineError PipelineError::lock_poisoned() {
    PipelineError e;
    e.kind = Kind::LockPoisoned;
    return e;
}

PipelineError PipelineError::audio_processing_failed(ApmCreateError cause) {
    PipelineError e;
    e.kind = Kind::AudioProcessingFailed;
    e.cause = std::move(cause);
    return e;
}

std::string PipelineError::message() const {
    switch (kind) {
        case Kind::IndexOutOfBounds:
            return "index " + std::to_string(index) + " out of bounds for " + name + " (max: " +
                   std::to_string(max) + ")";
        case Kind::EffectNotFound:
            return "effect with id " + std::to_string(effect_id) + " not found";
        case Kind::LockPoisoned:
            return "lock poisoned";
        case Kind::AudioProcessingFailed:
            // Without a cause, the text of a default-constructed ApmCreateError is used.
            return "audio processing failed: " + (cause ? cause->message() : ApmCreateError{}.message());
    }
    return "lock poisoned";
}

namespace {
// Starts at 0, so the first fetch_add yields 0, which next_effect_id() skips; the first id handed
// out is 1.
std::atomic<std::uint32_t> g_effect_ids{0};

// An encoder's Block carries 3 timestamps of its own plus 2 from each voice activity effect it passes; receivers
// refuse a datagram whose quality-of-service list holds more than 20.
constexpr std::size_t kMaxQosEntries = 20;
constexpr std::size_t kOwnQosEntries = 3;
// Integer division: (20 - 3) / 2 = 8. Eight voice activity effects give 3 + 16 = 19 entries, and a
// ninth gives 21, which is over the limit.
constexpr std::size_t kMaxVadEffectsForQos = (kMaxQosEntries - kOwnQosEntries) / 2;
}  // namespace

std::uint32_t next_effect_id() {
    for (;;) {
        // Relaxed order is enough because only the returned value is used. The 0 seen at the
        // start, and again once the counter wraps past the largest uint32, is skipped by taking
        // the next value.
        std::uint32_t id = g_effect_ids.fetch_add(1, std::memory_order_relaxed);
        if (id != 0) return id;
    }
}

struct Pipeline::State {
    struct Entry {
        std::uint32_t id;
        Effect effect;
    };
    mutable std::mutex mutex;
    bool poisoned = false;  // guarded by mutex
    std::vector<Entry> entries;

    std::optional<std::size_t> find(std::uint32_t id) const {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].id == id) return i;
        }
        return std::nullopt;
    }
};

namespace {

// Runs f under the list's lock; an exception escaping f poisons the list for good and is rethrown.
template <class F>
auto guarded(std::mutex& mutex, bool& poisoned, F&& f) {
    // The lock is taken outside the try, so the catch runs while it is still held. The flag is set
    // under the lock before the exception leaves and the guard unlocks.
    std::lock_guard<std::mutex> lock(mutex);
    try {
        return f();
    } catch (...) {
        poisoned = true;
        throw;
    }
}

}  // namespace

Pipeline::Pipeline() : state_(std::make_shared<State>()) {}

// The processor is built before insert() takes the lock; if the index is then rejected, it is
// destroyed without getting an id.
Result<std::uint32_t, PipelineError> Pipeline::insert_vad(std::size_t index, const VadProcessorConfig& config) {
    auto processor = std::make_unique<VadProcessor>(config);
    return insert(index, Effect::vad(std::move(processor)));
}

Result<std::uint32_t, PipelineError> Pipeline::insert_apm(std::size_t index, std::uint32_t playback_sample_rate,
                                                     bool playback_stereo, const WebrtcApmConfig& config) {
    auto created = ApmEffect::create(config);
    if (!created) return fail(PipelineError::audio_processing_failed(std::move(created).error()));
    std::unique_ptr<ApmEffect> effect = std::move(created).value();
    effect->set_playback(playback_sample_rate, playback_stereo);
    return insert(index, Effect::apm(std::move(effect)));
}

Result<std::uint32_t, PipelineError> Pipeline::insert(std::size_t index, Effect effect) {
    State& s = *state_;
    return guarded(s.mutex, s.poisoned, [&]() -> Result<std::uint32_t, PipelineError> {
        if (s.poisoned) return fail(PipelineError::lock_poisoned());
        // index == size is allowed and appends. With 2 effects, indices 0..2 succeed and 3 fails
        // with max 2. The id is taken only after this check, so a rejected insert uses no id.
        if (index > s.entries.size()) {
            return fail(PipelineError::index_out_of_bounds(index, "index", s.entries.size()));
        }
        const bool is_vad = effect.kind() == Effect::Kind::Vad;
        std::uint32_t id = next_effect_id();
        s.entries.insert(s.entries.begin() + static_cast<std::ptrdiff_t>(index), State::Entry{id, std::move(effect)});
        // The count covers the whole list after insertion, so adding the ninth voice activity
        // effect warns, and so does each later one. The effect is kept either way.
        if (is_vad) {
            std::size_t vads = 0;
            for (const auto& entry : s.entries) vads += entry.effect.kind() == Effect::Kind::Vad ? 1 : 0;
            if (vads > kMaxVadEffectsForQos) {
                KAVO_LOG(Warn, kVadLogTarget,
                         "pipeline now holds " + std::to_string(vads) +
                             " voice activity effects; each adds 2 quality-of-service timestamps to every block, so "
                             "an encoder using it sends datagrams with more than " + std::to_string(kMaxQosEntries) +
                             " entries, which receivers refuse (\"too many qos entries\")");
            }
        }
        return id;
    });
}

std::size_t Pipeline::len() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // A poisoned list reports 0 instead of failing, which callers cannot tell apart from an empty
    // list.
    return state_->poisoned ? 0 : state_->entries.size();
}

Result<std::uint32_t, PipelineError> Pipeline::get_effect_id(std::size_t index) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const State& s = *state_;
    if (s.poisoned) return fail(PipelineError::lock_poisoned());
    // Unlike insert(), the index must be strictly below the count.
    if (index >= s.entries.size()) return fail(PipelineError::index_out_of_bounds(index, "index", s.entries.size()));
    return s.entries[index].id;
}

Result<std::size_t, PipelineError> Pipeline::get_effect_index(std::uint32_t effect_id) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const State& s = *state_;
    if (s.poisoned) return fail(PipelineError::lock_poisoned());
    auto at = s.find(effect_id);
    if (!at) return fail(PipelineError::effect_not_found(effect_id));
    return *at;
}

Result<void, PipelineError> Pipeline::move_effect(std::uint32_t effect_id, std::size_t new_index) {
    State& s = *state_;
    return guarded(s.mutex, s.poisoned, [&]() -> Result<void, PipelineError> {
        if (s.poisoned) return fail(PipelineError::lock_poisoned());
        // new_index is checked before the id is looked up, so a bad index is reported even when
        // the id is also unknown.
        if (new_index > s.entries.size()) {
            return fail(PipelineError::index_out_of_bounds(new_index, "new_index", s.entries.size()));
        }
        auto at = s.find(effect_id);
        if (!at) return fail(PipelineError::effect_not_found(effect_id));
        std::size_t old_index = *at;
        if (new_index == old_index) return {};
        State::Entry entry = std::move(s.entries[old_index]);
        s.entries.erase(s.entries.begin() + static_cast<std::ptrdiff_t>(old_index));
        // Makes up for the erase, which moved later slots down by one. With [A,B,C,D], moving A to
        // 3 erases to [B,C,D], the index becomes 2, and the result is [B,C,A,D], so A lands before
        // D. Moving D to 1 needs no shift and gives [A,D,B,C].
        if (old_index < new_index) --new_index;
        s.entries.insert(s.entries.begin() + static_cast<std::ptrdiff_t>(new_index), std::move(entry));
        return {};
    });
}

Result<void, PipelineError> Pipeline::remove_effect(std::uint32_t effect_id) {
    State& s = *state_;
    std::optional<State::Entry> removed;  // released after the lock
    Result<void, PipelineError> result = guarded(s.mutex, s.poisoned, [&]() -> Result<void, PipelineError> {
        if (s.poisoned) return fail(PipelineError::lock_poisoned());
        auto at = s.find(effect_id);
        if (!at) return fail(PipelineError::effect_not_found(effect_id));
        // The entry is moved out before the erase, so the effect is not destroyed here under the
        // lock.
        removed.emplace(std::move(s.entries[*at]));
        s.entries.erase(s.entries.begin() + static_cast<std::ptrdiff_t>(*at));
        return {};
    });
    return result;
}

Result<std::optional<Block>, PipelineError> Pipeline::process(Block block) {
    State& s = *state_;
    // The Block is wrapped before locking; on a poisoned list the slot, and the Block in it, is
    // simply dropped.
    BlockSlot slot(std::move(block));
    return guarded(s.mutex, s.poisoned, [&]() -> Result<std::optional<Block>, PipelineError> {
        if (s.poisoned) return fail(PipelineError::lock_poisoned());
        // Each effect sees the slot the previous one left. It may replace the Block, take it, or
        // put out one it held earlier, so a later effect can receive an empty slot.
        for (auto& entry : s.entries) entry.effect.process(slot);
        return std::move(slot);
    });
}

nlohmann::json Pipeline::dump() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Poisoning is reported by throwing, because the JSON return type carries no error.
    if (state_->poisoned) throw std::runtime_error("lock poisoned");
    nlohmann::json out = nlohmann::json::array();
    for (const auto& entry : state_->entries) out.push_back(entry.effect.dump());
    return out;
}

}  // namespace uxo::audio
