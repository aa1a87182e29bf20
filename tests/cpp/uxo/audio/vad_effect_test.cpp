// The voice activity effect: gate thresholds, hangover, look-behind, timestamps, log events, dump, and the
// whole effect on the reference recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "rnn_vad/vad.h"
#include "uxo/audio/datagram.h"
#include "uxo/audio/decoder.h"
#include "uxo/audio/encoder.h"
#include "uxo/audio/opus.h"
#include "uxo/audio/pipeline.h"
#include "uxo/audio/vad.h"
#include "vask/common/log.h"

namespace {

using uxo::audio::Block;
using uxo::audio::BlockSlot;
using uxo::audio::Pipeline;
using uxo::audio::SensitivityRange;
using uxo::audio::VadProcessor;
using uxo::audio::VadProcessorConfig;
namespace log = vask::common::log;

class RecordingSink : public log::Sink {
public:
    log::Level min_level() const override { return log::Level::Debug; }
    void write(log::Level, std::string_view target, std::string_view message) override {
        std::lock_guard lock(mutex_);
        if (target == "uxo::audio::vad") events.emplace_back(message);
    }
    std::vector<std::string> events;

private:
    std::mutex mutex_;
};

struct SinkScope {
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    SinkScope() { log::set_sink(sink); }
    ~SinkScope() { log::set_sink(nullptr); }
};

// A Block whose every sample has the given level in dBFS (a constant: RMS = amplitude).
Block level_block(double dbfs) {
    Block b;
    const float amplitude = static_cast<float>(std::pow(10.0, dbfs / 20.0));
    for (size_t i = 0; i < b.size(); ++i) b.samples()[i] = amplitude;
    return b;
}

// Runs one Block through the effect's pipeline step; returns the released Block's silence flag, or -1.
int step(VadProcessor& vad, Block block) {
    BlockSlot slot(std::move(block));
    vad.process_slot(slot);
    if (!slot) return -1;
    return slot->is_silent ? 1 : 0;
}

TEST(VadEffect, VolumeGateTable) {
    // Volume gate only, attack -30 dBFS, release -40 dBFS: nothing is held, each Block comes out in its own call.
    struct Case {
        const char* name;
        std::vector<double> levels;
        std::vector<int> silent;
    };
    std::vector<double> hangover_levels = {-20};
    std::vector<int> hangover_flags = {0};
    for (int i = 0; i < 16; ++i) {
        hangover_levels.push_back(-60);
        hangover_flags.push_back(i < 15 ? 0 : 1);  // 15 quiet Blocks stay active; the 16th is silent
    }
    const std::vector<Case> cases = {
        {"between thresholds does not activate", {-35, -35, -31}, {1, 1, 1}},
        {"attack activates, between keeps active", {-29, -35, -39.9}, {0, 0, 0}},
        {"exactly the attack threshold passes", {-30}, {0}},
        {"digital silence never passes", {-1000}, {1}},
        {"hangover of 15 Blocks", hangover_levels, hangover_flags},
        {"voice resets the hangover", {-20, -60, -60, -20, -60}, {0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        VadProcessor vad(VadProcessorConfig{std::nullopt, SensitivityRange{-30.0f, -40.0f}});
        for (size_t i = 0; i < c.levels.size(); ++i) {
            Block b = c.levels[i] < -900 ? Block() : level_block(c.levels[i]);
            EXPECT_EQ(step(vad, std::move(b)), c.silent[i]) << c.name << ", Block " << i;
            EXPECT_EQ(vad.buffer_size(), 0u);
        }
    }
}

TEST(VadEffect, HangoverLogsStateChanges) {
    SinkScope logs;
    VadProcessor vad(VadProcessorConfig{std::nullopt, SensitivityRange{-30.0f, -40.0f}});
    step(vad, level_block(-10));
    for (int i = 0; i < 15; ++i) step(vad, level_block(-60));
    EXPECT_TRUE(vad.active());
    EXPECT_EQ(vad.hangover(), 0u);
    step(vad, level_block(-60));
    EXPECT_FALSE(vad.active());
    ASSERT_EQ(logs.sink->events.size(), 3u);
    EXPECT_EQ(logs.sink->events[0],
              "initializing vad; VadProcessorConfig { voice_activity: None, volume_gate: Some(SensitivityRange { "
              "attack_threshold: -30.0, release_threshold: -40.0 }) }");
    EXPECT_EQ(logs.sink->events[1], "vad processor state changed to active");
    EXPECT_EQ(logs.sink->events[2], "vad processor state changed to inactive");
}

TEST(VadEffect, NoTestConfiguredPassesEverythingAsVoice) {
    SinkScope logs;
    VadProcessor vad(VadProcessorConfig{});
    for (int i = 0; i < 4; ++i) EXPECT_EQ(step(vad, Block()), 0);
    EXPECT_EQ(logs.sink->events,
              (std::vector<std::string>{"initializing vad; VadProcessorConfig { voice_activity: None, volume_gate: None }",
                                        "vad processor state changed to active"}));
}

TEST(VadEffect, SpeechTestHoldsTwoBlocksWhileQuiet) {
    SinkScope logs;
    VadProcessorConfig config{SensitivityRange{0.9f, 0.8f}, std::nullopt};
    VadProcessor vad(config);
    EXPECT_EQ(logs.sink->events.at(0),
              "initializing vad; VadProcessorConfig { voice_activity: Some(SensitivityRange { attack_threshold: 0.9, "
              "release_threshold: 0.8 }), volume_gate: None }");
    Block first;
    first.samples()[0] = 0.5f;  // marks the first Block
    EXPECT_EQ(step(vad, first), -1);
    EXPECT_EQ(vad.buffer_size(), 1u);
    EXPECT_EQ(step(vad, Block()), -1);
    EXPECT_EQ(vad.buffer_size(), 2u);
    BlockSlot slot(Block{});
    vad.process_slot(slot);
    ASSERT_TRUE(slot.has_value());
    EXPECT_TRUE(slot->is_silent);
    EXPECT_EQ(slot->samples()[0], 0.5f);
    EXPECT_EQ(slot->timestamps.size(), 3u);  // creation + two stamps of the effect
    EXPECT_EQ(vad.buffer_size(), 2u);

    // With an empty slot nothing is analysed and nothing beyond Hold is released.
    BlockSlot none;
    vad.process_slot(none);
    EXPECT_FALSE(none.has_value());
    EXPECT_EQ(vad.buffer_size(), 2u);
}

TEST(VadEffect, AttackThresholdZeroAlwaysPasses) {
    VadProcessor vad(VadProcessorConfig{SensitivityRange{0.0f, 0.0f}, std::nullopt});
    Block b;
    b.is_silent = true;
    EXPECT_EQ(step(vad, b), 0);  // out in the same call, the flag overwritten
    EXPECT_EQ(vad.buffer_size(), 0u);
}

TEST(VadEffect, NanThresholdAlwaysFails) {
    VadProcessor vad(VadProcessorConfig{std::nullopt, SensitivityRange{NAN, NAN}});
    EXPECT_EQ(step(vad, level_block(0)), 1);
    EXPECT_EQ(vad.dump().dump(), "{\"buffer_size\":0,\"type\":\"vad\",\"voice_activity\":null,\"volume_gate\":"
                                 "{\"attack_threshold\":null,\"release_threshold\":null}}");
}

TEST(VadEffect, BothTestsMustPass) {
    // Speech test that always passes (attack 0) and a gate at -30 dBFS: the gate decides.
    VadProcessor vad(VadProcessorConfig{SensitivityRange{0.0f, 0.0f}, SensitivityRange{-30.0f, -30.0f}});
    step(vad, level_block(-60));
    EXPECT_FALSE(vad.active());
    step(vad, level_block(-10));
    EXPECT_TRUE(vad.active());
    // Speech test that can never pass: a loud Block is still quiet.
    VadProcessor never(VadProcessorConfig{SensitivityRange{2.0f, 2.0f}, SensitivityRange{-30.0f, -30.0f}});
    step(never, level_block(-10));
    EXPECT_FALSE(never.active());
}

TEST(VadEffect, DumpAfterTwoQuietBlocks) {
    Pipeline p;
    ASSERT_TRUE(p.insert_vad(0, VadProcessorConfig{SensitivityRange{0.9f, 0.8f}, std::nullopt}).ok());
    EXPECT_FALSE(p.process(Block()).value().has_value());
    EXPECT_FALSE(p.process(Block()).value().has_value());
    EXPECT_EQ(p.dump().dump(),
              "[{\"buffer_size\":2,\"type\":\"vad\",\"voice_activity\":{\"attack_threshold\":0.8999999761581421,"
              "\"release_threshold\":0.800000011920929},\"volume_gate\":null}]");
}

TEST(VadEffect, ManyEffectsWarnAboutTheQualityOfServiceList) {
    SinkScope logs;
    Pipeline p;
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(p.insert_vad(0, VadProcessorConfig{}).ok());
    size_t warnings = 0;
    for (const auto& e : logs.sink->events) warnings += e.find("too many qos entries") != std::string::npos;
    EXPECT_EQ(warnings, 1u);  // the ninth effect pushes the list past 20 entries
    // Nine effects add 18 stamps to the Block's own one.
    auto out = p.process(Block());
    ASSERT_TRUE(out.ok() && out.value().has_value());
    EXPECT_EQ(out.value()->timestamps.size(), 19u);
}

TEST(VadEffect, NineEffectsOnAnEncoderGiveDatagramsReceiversRefuse) {
    // The encoder stamps 3 times itself; 8 effects bring the list to 19 entries, 9 to 21, one more than a
    // receiver accepts. The datagram is still sent; the insertion warns and the receiver names the cause.
    if (!uxo::audio::qos_log_enabled()) GTEST_SKIP() << "quality-of-service list switched off";
    for (size_t effects : {8u, 9u}) {
        SinkScope logs;
        auto encoder = uxo::audio::AudioEncoder::create(uxo::audio::AudioEncoderConfig{});
        ASSERT_TRUE(encoder.ok());
        for (size_t i = 0; i < effects; ++i) ASSERT_TRUE(encoder->pipeline().insert_vad(0, VadProcessorConfig{}).ok());
        size_t warnings = 0;
        for (const auto& e : logs.sink->events) warnings += e.find("too many qos entries") != std::string::npos;
        EXPECT_EQ(warnings, effects > 8 ? 1u : 0u) << effects;

        std::vector<float> tone(960);
        for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
        ASSERT_TRUE(encoder->push(tone).ok());
        const std::vector<uint16_t> ids{1};
        auto popped = encoder->pop(ids);
        ASSERT_TRUE(popped.ok() && popped->has_value()) << effects;

        uxo::audio::AudioDecoder decoder(uxo::audio::AudioDecoderConfig{});
        auto pushed = decoder.push((*popped)->bytes);
        if (effects > 8) {
            ASSERT_FALSE(pushed.ok());
            EXPECT_EQ(pushed.error().message(), "decoding failed: too many qos entries");
        } else {
            EXPECT_TRUE(pushed.ok());
            EXPECT_EQ(uxo::audio::VoiceDatagram::parse((*popped)->bytes)->qos->size(), 19u);
        }
    }
}

std::vector<float> reference_samples() {
    std::ifstream in(std::string(KAVO_TEST_DATA_DIR) + "/vad_reference/input_48k_mono_s16le.raw", std::ios::binary);
    std::vector<float> out;
    unsigned char b[2];
    while (in.read(reinterpret_cast<char*>(b), 2)) {
        out.push_back(static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(b[0] | (b[1] << 8)))) / 32768.0f);
    }
    return out;
}

TEST(VadEffect, ReferenceRecordingSilenceAndSpeech) {
    // The recording: 0.5 s of zeros, speech in pink noise, 0.5 s of zeros, the same speech clean. Each Block
    // carries the mono signal on both channels, so the effect's downmix gives the detector the recording itself.
    const auto samples = reference_samples();
    const size_t blocks = samples.size() / 960;
    ASSERT_GT(blocks, 580u);
    Pipeline p;
    ASSERT_TRUE(p.insert_vad(0, VadProcessorConfig{SensitivityRange{0.9f, 0.8f}, std::nullopt}).ok());
    std::vector<bool> silent;
    std::vector<size_t> index;
    for (size_t b = 0; b < blocks; ++b) {
        Block block;
        for (size_t i = 0; i < 960; ++i) block.samples()[2 * i] = block.samples()[2 * i + 1] = samples[b * 960 + i];
        auto out = p.process(std::move(block));
        ASSERT_TRUE(out.ok());
        if (out.value()) {
            silent.push_back(out.value()->is_silent);
            EXPECT_EQ(out.value()->timestamps.size(), 3u);
        }
    }
    // Two Blocks are always held back: the output is the input delayed by two Blocks.
    ASSERT_EQ(silent.size(), blocks - 2);

    // Runs of (first Block, last Block, silent): leading silence silent; the two Blocks before the onset at
    // Block 27 go out as voice; a dip in the noisy speech; after the noisy speech 15 Blocks of hangover, then
    // silence; the clean speech again with its two look-behind Blocks (onset at 321).
    struct Run {
        size_t first, last;
        bool silent;
    };
    std::vector<Run> runs;
    for (size_t i = 0; i < silent.size(); ++i) {
        if (!runs.empty() && runs.back().silent == silent[i]) {
            runs.back().last = i;
        } else {
            runs.push_back({i, i, silent[i]});
        }
    }
    const std::vector<Run> expected = {{0, 24, true},    {25, 70, false},   {71, 73, true},   {74, 290, false},
                                       {291, 318, true}, {319, 365, false}, {366, 367, true}, {368, blocks - 3, false}};
    ASSERT_EQ(runs.size(), expected.size());
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].first, expected[i].first) << "run " << i;
        EXPECT_EQ(runs[i].last, expected[i].last) << "run " << i;
        EXPECT_EQ(runs[i].silent, expected[i].silent) << "run " << i;
    }

    // The run edges follow from each Block's speech probability (a second detector over the same frames): a
    // voiced run starts two Blocks before the first Block at or above the attack threshold (0.9); a silent run
    // starts 14 Blocks after the last Block at or above the release threshold (0.8): 15 quiet Blocks of
    // hangover, the 16th turns the effect inactive, and its call releases the Block captured two before it.
    rnn_vad::RnnVad detector;
    std::vector<float> probability(blocks);
    for (size_t b = 0; b < blocks; ++b) {
        float mono[960];
        for (size_t i = 0; i < 960; ++i) mono[i] = (samples[b * 960 + i] + samples[b * 960 + i]) * 0.5f * 32768.0f;
        const float first = detector.process_frame(std::span<const float>(mono, 480));
        const float second = detector.process_frame(std::span<const float>(mono + 480, 480));
        probability[b] = std::max({0.0f, first, second});
    }
    for (size_t i = 1; i < runs.size(); ++i) {
        const size_t edge = runs[i].first;
        if (!runs[i].silent) {
            EXPECT_GE(probability[edge + 2], 0.9f) << "onset at " << edge;
            EXPECT_LT(std::max(probability[edge], probability[edge + 1]), 0.9f) << "onset at " << edge;
        } else {
            EXPECT_GE(probability[edge - 14], 0.8f) << "release at " << edge;
            for (size_t b = edge - 13; b <= edge + 1; ++b) EXPECT_LT(probability[b], 0.8f) << "release at " << edge;
        }
    }
    // One release edge comes after a Block that passes only the release threshold.
    EXPECT_LT(probability[291 - 14], 0.9f);
}

}  // namespace
