/*
 * Effect owns exactly one of three effect kinds in a variant and dispatches process and dump to
 * whichever one it holds. VAD and custom effects receive the shared BlockSlot itself and may take
 * out or replace its Block. APM runs only on a Block that is present.
 */
#include "uxo/audio/effect.h"

#include <utility>

#include "uxo/audio/apm.h"
#include "uxo/audio/vad.h"

namespace uxo::audio {

Effect::Effect(Holder holder) : holder_(std::move(holder)) {}
Effect::Effect(Effect&&) noexcept = default;
Effect& Effect::operator=(Effect&&) noexcept = default;
Effect::~Effect() = default;

Effect Effect::vad(std::unique_ptr<VadProcessor> processor) { return Effect(Holder(std::move(processor))); }
Effect Effect::apm(std::unique_ptr<ApmEffect> effect) { return Effect(Holder(std::move(effect))); }
Effect Effect::custom(std::unique_ptr<CustomEffect> effect) { return Effect(Holder(std::move(effect))); }

Effect::Kind Effect::kind() const {
    // The cases follow the variant's alternative order: 0 is VAD, 1 is APM, and everything else
    // maps to Custom.
    switch (holder_.index()) {
        case 0: return Kind::Vad;
        case 1: return Kind::Apm;
        default: return Kind::Custom;
    }
}

void Effect::process(BlockSlot& slot) {
    if (auto* vad = as_vad()) {
        vad->process_slot(slot);
    } else if (auto* apm = as_apm()) {
        // APM works in place on samples, so an empty slot is passed over instead of reaching the
        // processor.
        if (slot) apm->process(*slot);
    } else if (auto* custom = as_custom()) {
        custom->process(slot);
    }
}

nlohmann::json Effect::dump() const {
    // A held null pointer dumps as JSON null instead of being dereferenced.
    return std::visit([](const auto& p) -> nlohmann::json { return p ? p->dump() : nlohmann::json(); }, holder_);
}

VadProcessor* Effect::as_vad() {
    auto* p = std::get_if<0>(&holder_);
    return p ? p->get() : nullptr;
}
ApmEffect* Effect::as_apm() {
    auto* p = std::get_if<1>(&holder_);
    return p ? p->get() : nullptr;
}
CustomEffect* Effect::as_custom() {
    auto* p = std::get_if<2>(&holder_);
    return p ? p->get() : nullptr;
}

}  // namespace uxo::audio
