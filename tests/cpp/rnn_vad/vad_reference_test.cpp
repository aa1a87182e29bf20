// The speech detector against reference probabilities computed for a recording of leading silence, speech in
// pink noise, silence and clean speech.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "rnn_vad/vad.h"

namespace {

std::vector<float> load_samples() {
    std::ifstream in(std::string(KAVO_TEST_DATA_DIR) + "/vad_reference/input_48k_mono_s16le.raw", std::ios::binary);
    std::vector<float> out;
    unsigned char b[2];
    while (in.read(reinterpret_cast<char*>(b), 2)) {
        out.push_back(static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(b[0] | (b[1] << 8)))));
    }
    return out;
}

std::vector<float> load_expected() {
    std::ifstream in(std::string(KAVO_TEST_DATA_DIR) + "/vad_reference/expected_probabilities.txt");
    std::vector<float> out;
    float v;
    while (in >> v) out.push_back(v);
    return out;
}

TEST(RnnVadReference, MatchesReferenceProbabilities) {
    const auto samples = load_samples();
    const auto expected = load_expected();
    ASSERT_EQ(expected.size(), samples.size() / rnn_vad::kFrameSize);

    rnn_vad::RnnVad vad;
    size_t close = 0;
    size_t zero_frames = 0;
    size_t leading_zero_frames = 0;
    double worst = 0;
    for (size_t f = 0; f < expected.size(); ++f) {
        std::span<const float> frame(samples.data() + f * rnn_vad::kFrameSize, rnn_vad::kFrameSize);
        const bool all_zero = std::all_of(frame.begin(), frame.end(), [](float v) { return v == 0.0f; });
        float p = vad.process_frame(frame);
        ASSERT_GE(p, 0.0f);
        ASSERT_LE(p, 1.0f);
        // Digital silence (once the high-pass filter has rung out and the window has left the signal) gives
        // exactly 0.
        if (expected[f] == 0.0f) {
            ++zero_frames;
            EXPECT_TRUE(all_zero) << "frame " << f;
            EXPECT_EQ(p, 0.0f) << "frame " << f;
        }
        if (all_zero && f == leading_zero_frames) {
            ++leading_zero_frames;
            EXPECT_EQ(p, 0.0f) << "frame " << f;
        }
        double diff = std::fabs(static_cast<double>(p) - expected[f]);
        worst = std::max(worst, diff);
        if (diff <= 0.02) ++close;
    }
    EXPECT_EQ(leading_zero_frames, 50u);  // 0.5 s of zeros before the first sound
    EXPECT_GT(zero_frames, 90u);          // most of the two half-second gaps of digital silence
    EXPECT_GE(static_cast<double>(close), 0.99 * static_cast<double>(expected.size()))
        << close << " of " << expected.size() << " frames within 0.02; worst difference " << worst;
    RecordProperty("worst_difference", std::to_string(worst));
}

}  // namespace
