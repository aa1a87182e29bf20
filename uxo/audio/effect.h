// Effect: one audio effect of a Pipeline, of one of three kinds (voice activity, audio processing, or a custom
// object supplied by an embedding program). Every kind answers process (with the run's Block slot) and dump
// (a JSON object describing it).
#pragma once

#include <memory>
#include <optional>
#include <variant>

#include <nlohmann/json.hpp>

#include "uxo/audio/block.h"

namespace uxo::audio {

class VadProcessor;
class ApmEffect;

// An effect supplied by an embedding program. Nothing in this library creates one.
class CustomEffect {
public:
    virtual ~CustomEffect() = default;
    virtual void process(BlockSlot& slot) = 0;
    virtual nlohmann::json dump() const = 0;
};

class Effect {
public:
    enum class Kind { Vad, Apm, Custom };

    static Effect vad(std::unique_ptr<VadProcessor> processor);
    static Effect apm(std::unique_ptr<ApmEffect> effect);
    static Effect custom(std::unique_ptr<CustomEffect> effect);

    Effect(Effect&&) noexcept;
    Effect& operator=(Effect&&) noexcept;
    Effect(const Effect&) = delete;
    Effect& operator=(const Effect&) = delete;
    ~Effect();

    Kind kind() const;

    // Runs the effect on the slot: the voice activity kind may take the Block and hold it and may put an older
    // one in; the audio-processing kind changes a present Block in place; a custom one does what it does.
    void process(BlockSlot& slot);

    // A JSON object with a "type" key ("vad" or "apm") and the kind's own keys (sorted); a custom effect
    // returns whatever its object returns.
    nlohmann::json dump() const;

    // Access to the underlying object (null when the kind differs).
    VadProcessor* as_vad();
    ApmEffect* as_apm();
    CustomEffect* as_custom();

private:
    using Holder =
        std::variant<std::unique_ptr<VadProcessor>, std::unique_ptr<ApmEffect>, std::unique_ptr<CustomEffect>>;
    explicit Effect(Holder holder);
    Holder holder_;
};

}  // namespace uxo::audio
