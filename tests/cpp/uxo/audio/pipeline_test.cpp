// The shared effect list: ids, index and id errors, moves, runs, poisoning and the JSON dump.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "uxo/audio/pipeline.h"

namespace {

using uxo::audio::Block;
using uxo::audio::BlockSlot;
using uxo::audio::CustomEffect;
using uxo::audio::Effect;
using uxo::audio::Pipeline;
using uxo::audio::PipelineError;
using uxo::audio::VadProcessorConfig;

// Appends its tag to a shared trace and scales the first sample, so order and passage are visible.
class TagEffect : public CustomEffect {
public:
    // The trace is not owned and must outlive the effect.
    TagEffect(std::string tag, std::vector<std::string>* trace) : tag_(std::move(tag)), trace_(trace) {}
    void process(BlockSlot& slot) override {
        trace_->push_back(tag_);
        // Touches the first sample only when the slot still holds a block. Each pass adds 1.0,
        // which counts how many effects the block crossed.
        if (slot) slot->samples()[0] += 1.0f;
    }
    // The "tag" key is what order() reads back.
    nlohmann::json dump() const override { return {{"type", "custom"}, {"tag", tag_}}; }

private:
    std::string tag_;
    std::vector<std::string>* trace_;
};

class ThrowingEffect : public CustomEffect {
public:
    // Throws from inside the pipeline's run to test poisoning.
    void process(BlockSlot&) override { throw std::runtime_error("effect failed"); }
    nlohmann::json dump() const override { return {{"type", "throwing"}}; }
};

// Records a failed expectation and returns 0 when the insert is refused, so the test keeps
// running.
uint32_t insert_tag(Pipeline& p, size_t index, const std::string& tag, std::vector<std::string>* trace) {
    auto r = p.insert(index, Effect::custom(std::make_unique<TagEffect>(tag, trace)));
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : 0;
}

std::vector<std::string> order(Pipeline& p) {
    std::vector<std::string> out;
    // at("tag") throws on entries without a tag, so this works only on lists of TagEffects.
    for (const auto& e : p.dump()) out.push_back(e.at("tag").get<std::string>());
    return out;
}

// Ids come from one counter shared by all pipelines, so a1 < b1 < a2 even across two lists.
// Removing an effect does not free its id.
TEST(Pipeline, IdsAreUniqueAcrossPipelinesAndNeverReused) {
    Pipeline a;
    Pipeline b;
    std::vector<std::string> trace;
    uint32_t a1 = insert_tag(a, 0, "a1", &trace);
    uint32_t b1 = insert_tag(b, 0, "b1", &trace);
    ASSERT_TRUE(a.remove_effect(a1).ok());
    uint32_t a2 = insert_tag(a, 0, "a2", &trace);
    EXPECT_GE(a1, 1u);
    EXPECT_LT(a1, b1);
    EXPECT_LT(b1, a2);
    // A rejected insertion takes no id.
    auto rejected = a.insert(5, Effect::custom(std::make_unique<TagEffect>("x", &trace)));
    ASSERT_FALSE(rejected.ok());
    // Index 5 into a one-element list is refused without drawing an id, so b's next id is exactly
    // a2 + 1.
    EXPECT_EQ(insert_tag(b, 1, "b2", &trace), a2 + 1);
}

TEST(Pipeline, CopiesShareTheList) {
    Pipeline a;
    // A copy shares the same list, so it sees the effect inserted after the copy was made.
    Pipeline copy = a;
    std::vector<std::string> trace;
    insert_tag(a, 0, "x", &trace);
    EXPECT_EQ(copy.len(), 1u);
    EXPECT_TRUE(copy.same_list(a));
    EXPECT_FALSE(Pipeline().same_list(a));
}

TEST(Pipeline, IndexAndIdErrors) {
    Pipeline p;
    std::vector<std::string> trace;
    auto bad = p.insert(1, Effect::custom(std::make_unique<TagEffect>("x", &trace)));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, PipelineError::Kind::IndexOutOfBounds);
    // "max" is the current length: index == length is allowed for insert but not for
    // get_effect_id, which needs an existing slot.
    EXPECT_EQ(bad.error().message(), "index 1 out of bounds for index (max: 0)");

    auto id0 = p.get_effect_id(0);
    ASSERT_FALSE(id0.ok());
    EXPECT_EQ(id0.error().message(), "index 0 out of bounds for index (max: 0)");

    uint32_t x = insert_tag(p, 0, "x", &trace);
    uint32_t y = insert_tag(p, 1, "y", &trace);  // index == count appends
    EXPECT_EQ(order(p), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(p.get_effect_id(1).value(), y);
    EXPECT_EQ(p.get_effect_index(y).value(), 1u);
    EXPECT_EQ(p.get_effect_id(2).error().message(), "index 2 out of bounds for index (max: 2)");

    // The new_index check comes before the id lookup.
    auto mv = p.move_effect(999999, 3);
    ASSERT_FALSE(mv.ok());
    EXPECT_EQ(mv.error().message(), "index 3 out of bounds for new_index (max: 2)");
    EXPECT_EQ(p.move_effect(999999, 2).error().message(), "effect with id 999999 not found");

    ASSERT_TRUE(p.remove_effect(x).ok());
    auto again = p.remove_effect(x);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind, PipelineError::Kind::EffectNotFound);
    EXPECT_EQ(again.error().message(), "effect with id " + std::to_string(x) + " not found");
    EXPECT_EQ(p.get_effect_index(x).error().message(), again.error().message());
    EXPECT_EQ(p.move_effect(x, 0).error().message(), again.error().message());
    EXPECT_EQ(order(p), (std::vector<std::string>{"y"}));
}

TEST(Pipeline, MoveNamesASlotOfTheListBeforeTheMove) {
    struct Case {
        std::string effect;
        size_t new_index;
        std::vector<std::string> expected;
    };
    // new_index names a slot in the list before the move. A at 0 to 2 lands before C, giving B A C
    // D. Moving an effect to its own index or the next one leaves the order unchanged.
    const std::vector<Case> cases = {
        {"A", 2, {"B", "A", "C", "D"}}, {"A", 4, {"B", "C", "D", "A"}}, {"D", 1, {"A", "D", "B", "C"}},
        {"D", 0, {"D", "A", "B", "C"}}, {"A", 0, {"A", "B", "C", "D"}}, {"A", 1, {"A", "B", "C", "D"}},
        {"B", 2, {"A", "B", "C", "D"}}, {"C", 1, {"A", "C", "B", "D"}},
    };
    for (const auto& c : cases) {
        Pipeline p;
        std::vector<std::string> trace;
        std::map<std::string, uint32_t> ids;
        for (const char* tag : {"A", "B", "C", "D"}) ids[tag] = insert_tag(p, p.len(), tag, &trace);
        ASSERT_TRUE(p.move_effect(ids[c.effect], c.new_index).ok());
        EXPECT_EQ(order(p), c.expected) << "moving " << c.effect << " to " << c.new_index;
    }
}

TEST(Pipeline, RunPassesTheBlockThroughEffectsInOrder) {
    Pipeline p;
    Block block;
    block.samples()[0] = 0.25f;
    // With no effects, the block comes back with the same samples and timestamps.
    auto empty = p.process(block);
    ASSERT_TRUE(empty.ok());
    ASSERT_TRUE(empty.value().has_value());
    EXPECT_EQ(empty.value()->samples()[0], 0.25f);
    EXPECT_EQ(empty.value()->timestamps, block.timestamps);

    std::vector<std::string> trace;
    insert_tag(p, 0, "second", &trace);
    // Inserting at 0 twice puts "first" ahead of "second". Two passes add 2.0, so 0.25 becomes
    // 2.25.
    insert_tag(p, 0, "first", &trace);
    auto out = p.process(block);
    ASSERT_TRUE(out.ok() && out.value().has_value());
    EXPECT_EQ(out.value()->samples()[0], 2.25f);
    EXPECT_EQ(trace, (std::vector<std::string>{"first", "second"}));
}

TEST(Pipeline, FailureInsideTheLockPoisonsTheList) {
    Pipeline p;
    std::vector<std::string> trace;
    uint32_t id = insert_tag(p, 0, "x", &trace);
    ASSERT_TRUE(p.insert(1, Effect::custom(std::make_unique<ThrowingEffect>())).ok());
    EXPECT_THROW((void)p.process(Block()), std::runtime_error);

    // After the throw, len reports 0 and dump throws. Every other call returns the LockPoisoned
    // error with the text "lock poisoned".
    EXPECT_EQ(p.len(), 0u);
    EXPECT_THROW((void)p.dump(), std::runtime_error);
    auto run = p.process(Block());
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().message(), "lock poisoned");
    EXPECT_EQ(p.insert(0, Effect::custom(std::make_unique<TagEffect>("y", &trace))).error().kind,
              PipelineError::Kind::LockPoisoned);
    EXPECT_EQ(p.insert_vad(0, VadProcessorConfig{}).error().message(), "lock poisoned");
    EXPECT_EQ(p.get_effect_id(0).error().message(), "lock poisoned");
    EXPECT_EQ(p.get_effect_index(id).error().message(), "lock poisoned");
    EXPECT_EQ(p.move_effect(id, 0).error().message(), "lock poisoned");
    EXPECT_EQ(p.remove_effect(id).error().message(), "lock poisoned");
}

TEST(Pipeline, DumpOfEmptyAndMixedLists) {
    Pipeline p;
    EXPECT_EQ(p.dump().dump(), "[]");
    uxo::audio::WebrtcApmConfig apm;
    apm.noise_suppression_level = uxo::audio::NoiseSuppressionLevel::High;
    ASSERT_TRUE(p.insert_apm(0, 44100, false, apm).ok());
    VadProcessorConfig vad;
    vad.voice_activity = uxo::audio::SensitivityRange{0.9f, 0.8f};
    ASSERT_TRUE(p.insert_vad(0, vad).ok());
    // Entries follow list order, so the vad inserted at 0 comes first, and keys are sorted
    // alphabetically. The float thresholds are printed as the widened double value, for example
    // 0.9f becomes 0.8999999761581421. The noise suppression level does not appear in the apm
    // entry.
    EXPECT_EQ(p.dump().dump(),
              "[{\"buffer_size\":0,\"type\":\"vad\",\"voice_activity\":{\"attack_threshold\":0.8999999761581421,"
              "\"release_threshold\":0.800000011920929},\"volume_gate\":null},"
              "{\"sample_rate\":44100,\"stereo\":false,\"type\":\"apm\"}]");
}

TEST(Pipeline, AudioProcessingFailureText) {
    uxo::audio::ApmCreateError known{uxo::audio::ApmError::CreationFailed};
    // A known APM error is named in parentheses, and a default-constructed one gives "unknown apm
    // error".
    EXPECT_EQ(PipelineError::audio_processing_failed(known).message(),
              "audio processing failed: failed to initialize apm (Creation failed)");
    EXPECT_EQ(PipelineError::audio_processing_failed(uxo::audio::ApmCreateError{}).message(),
              "audio processing failed: unknown apm error");
}

// One thread keeps running empty blocks while the main thread inserts, moves to the end and
// removes an effect 200 times. Every run must succeed, and the list must end empty.
TEST(Pipeline, EditsAndRunsFromTwoThreadsAreSerialised) {
    Pipeline p;
    std::vector<std::string> trace;  // only touched under the pipeline's lock
    std::atomic<bool> stop{false};
    std::thread runner([&] {
        while (!stop.load()) {
            auto r = p.process(Block());
            ASSERT_TRUE(r.ok());
        }
    });
    for (int i = 0; i < 200; ++i) {
        uint32_t id = insert_tag(p, 0, "t", &trace);
        // With one effect, p.len() is 1, so new_index equal to the length is accepted as the end.
        ASSERT_TRUE(p.move_effect(id, p.len()).ok());
        ASSERT_TRUE(p.remove_effect(id).ok());
    }
    stop = true;
    runner.join();
    EXPECT_EQ(p.len(), 0u);
}

}  // namespace
