// Small custom effects for driving the codecs' pipelines in tests.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "uxo/audio/effect.h"
#include "uxo/audio/pipeline.h"

namespace kavo_test {

// Marks the n-th Block it sees silent when pattern[n] is true (pattern repeats its last value).
class ScriptedSilence : public uxo::audio::CustomEffect {
public:
    explicit ScriptedSilence(std::vector<bool> pattern) : pattern_(std::move(pattern)) {}
    void process(uxo::audio::BlockSlot& slot) override {
        if (!slot) return;
        bool silent = pattern_.empty() ? false : pattern_[std::min(n_, pattern_.size() - 1)];
        ++n_;
        slot->is_silent = silent;
    }
    nlohmann::json dump() const override { return {{"type", "scripted"}}; }

private:
    std::vector<bool> pattern_;
    size_t n_ = 0;
};

// Delays Blocks by `depth` runs: holds the first `depth` Blocks, then hands out the oldest for each new one.
class Delay : public uxo::audio::CustomEffect {
public:
    explicit Delay(size_t depth) : depth_(depth) {}
    void process(uxo::audio::BlockSlot& slot) override {
        if (!slot) return;
        held_.push_back(std::move(*slot));
        slot.reset();
        if (held_.size() > depth_) {
            slot = std::move(held_.front());
            held_.pop_front();
        }
    }
    nlohmann::json dump() const override { return {{"type", "delay"}}; }

private:
    size_t depth_;
    std::deque<uxo::audio::Block> held_;
};

class Throw : public uxo::audio::CustomEffect {
public:
    void process(uxo::audio::BlockSlot&) override { throw std::runtime_error("effect failed"); }
    nlohmann::json dump() const override { return {{"type", "throw"}}; }
};

template <class E, class... Args>
uint32_t add_effect(uxo::audio::Pipeline& p, Args&&... args) {
    auto id = p.insert(p.len(), uxo::audio::Effect::custom(std::make_unique<E>(std::forward<Args>(args)...)));
    if (!id) throw std::runtime_error(id.error().message());
    return *id;
}

}  // namespace kavo_test
