/*
 * Tests the Resampler in both directions. Ingress turns pushed interleaved float samples at a
 * given rate and channel count into Blocks of kBlockSamples. Egress turns Blocks back into caller
 * buffers at another rate and keeps whatever does not fit in a remainder. The push helper drives
 * fill_block until it yields nothing and checks that every sample was taken, so the tests only
 * compare Blocks. The cases cover exact copies at 48 kHz with no converter, mono spreading and
 * downmixing, that splitting input or output into pieces leaves the signal unchanged, and the
 * error text for rates whose ratio falls outside [1/256, 256].
 */
#include "uxo/audio/resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace {

using uxo::audio::Block;
using uxo::audio::kBlockSamples;
using uxo::audio::kMonoSpreadFactor;
using uxo::audio::Resampler;

// fill_block takes samples from the front of cursor and, when ok, returns an optional Block. The
// loop stops at the first empty optional (too little input for a whole Block) or at an error. The
// final check requires all input to be taken even when no Block came out, so a partial Block must
// be buffered inside the Resampler between calls.
std::vector<Block> push(Resampler& r, std::span<const float> samples) {
    std::vector<Block> out;
    std::span<const float> cursor = samples;
    while (true) {
        auto b = r.fill_block(cursor);
        if (!b.ok() || !b->has_value()) {
            // gtest builds the streamed message only when the expectation fails, so b.error() is
            // read only when b is not ok.
            EXPECT_TRUE(b.ok()) << b.error().message;
            break;
        }
        out.push_back(std::move(**b));
    }
    EXPECT_TRUE(cursor.empty()) << cursor.size() << " samples left";
    return out;
}

// Values are distinct and 1e-4 apart, e.g. ramp(3, 0.5f) gives 0.5, 0.5001, 0.5002. A lost,
// doubled or reordered sample therefore changes the comparison.
std::vector<float> ramp(size_t n, float start = 0.0f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i) * 1e-4f;
    return v;
}

TEST(Block, NewBlock) {
    Block b;
    EXPECT_EQ(b.timestamps.size(), 1u);
    // A fresh Block holds exactly one timestamp, its creation stamp, with capacity for at least
    // four more.
    EXPECT_GE(b.timestamps.capacity(), 5u);
    EXPECT_GT(b.timestamps[0], 1.6e9);
    EXPECT_FALSE(b.is_silent);
    for (size_t i = 0; i < kBlockSamples; ++i) ASSERT_EQ(b.samples()[i], 0.0f);
}

TEST(ResamplerIngress, Stereo48kPassesSamplesUnchanged) {
    // At 48 kHz no converter is made, so samples are copied untouched. 1920 samples are 960 stereo
    // frames, one Block: the first 1919 yield nothing, and the 1920th completes the Block.
    Resampler r = Resampler::new_ingress(48000, true);
    EXPECT_FALSE(r.has_converter());
    std::vector<float> in = ramp(1920);
    EXPECT_TRUE(push(r, std::span(in).first(1919)).empty());
    auto blocks = push(r, std::span(in).subspan(1919));
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_TRUE(std::equal(in.begin(), in.end(), blocks[0].samples()));
}

TEST(ResamplerIngress, Mono48kSpreadsOverBothChannels) {
    Resampler r = Resampler::new_ingress(48000, false);
    // A fresh mono ingress reports 960 before any input. Once each sample is written to both
    // channels, 960 mono samples fill one Block.
    EXPECT_EQ(r.fill_position(), 960u);
    std::vector<float> in = ramp(960, -0.05f);
    EXPECT_TRUE(push(r, std::span(in).first(959)).empty());
    auto blocks = push(r, std::span(in).subspan(959));
    ASSERT_EQ(blocks.size(), 1u);
    for (size_t i = 0; i < 960; ++i) {
        // Exact equality shows that each mono sample is only scaled by kMonoSpreadFactor and
        // written to both the left and right slot of its frame.
        ASSERT_EQ(blocks[0].samples()[2 * i], in[i] * kMonoSpreadFactor) << i;
        ASSERT_EQ(blocks[0].samples()[2 * i + 1], in[i] * kMonoSpreadFactor) << i;
    }
}

// Pushes of odd, uneven sizes must lose no sample: the number of Blocks follows the number of samples pushed.
TEST(ResamplerIngress, NoSampleLostAcrossPushes) {
    struct Case {
        uint32_t rate;
        bool stereo;
    };
    for (Case c : {Case{48000, true}, Case{48000, false}, Case{44100, true}, Case{44100, false}}) {
        Resampler r = Resampler::new_ingress(c.rate, c.stereo);
        const size_t channels = c.stereo ? 2 : 1;
        // 2 seconds in pushes of 1, 7, 441, 1000 and 3 frames, repeated.
        const size_t total_frames = 2 * c.rate;
        std::vector<float> in(total_frames * channels);
        for (size_t i = 0; i < in.size(); ++i) in[i] = 0.3f * std::sin(static_cast<float>(i) * 0.01f);
        const size_t sizes[] = {1, 7, 441, 1000, 3};
        size_t pos = 0, k = 0, blocks = 0;
        std::vector<float> chunked_out;
        while (pos < in.size()) {
            // Push sizes cycle through 1, 7, 441, 1000 and 3 frames, multiplied by channels so
            // that stereo pushes hold whole frames. min trims the last push to what is left.
            size_t n = std::min(sizes[k++ % 5] * channels, in.size() - pos);
            for (const Block& b : push(r, std::span(in).subspan(pos, n))) {
                chunked_out.insert(chunked_out.end(), b.samples(), b.samples() + kBlockSamples);
                ++blocks;
            }
            pos += n;
        }
        // The same signal pushed in one piece gives the same Blocks: nothing was lost, doubled or reordered
        // at the push borders.
        Resampler whole = Resampler::new_ingress(c.rate, c.stereo);
        std::vector<float> whole_out;
        for (const Block& b : push(whole, in)) whole_out.insert(whole_out.end(), b.samples(), b.samples() + kBlockSamples);
        ASSERT_EQ(chunked_out.size(), whole_out.size()) << c.rate << " " << c.stereo;
        float worst = 0.0f;
        for (size_t i = 0; i < whole_out.size(); ++i) worst = std::max(worst, std::fabs(chunked_out[i] - whole_out[i]));
        // The chunked and whole runs go through separate converters, so a small tolerance is
        // allowed rather than exact equality.
        EXPECT_LT(worst, 1e-5f) << c.rate << " " << c.stereo;
        // 100 Blocks of output, minus what the converter still holds (its delay is well below one Block).
        if (c.rate == 48000) {
            // A Block is 960 stereo frames at 48 kHz, so 2 s are 96000 frames, or 100 Blocks. At
            // 44.1 kHz, 88200 input frames convert to 96000 frames, but the converter's delay may
            // leave the last Block unfinished.
            EXPECT_EQ(blocks, 100u) << c.rate << " " << c.stereo;
        } else {
            EXPECT_GE(blocks, 99u) << c.rate << " " << c.stereo;
            EXPECT_LE(blocks, 100u) << c.rate << " " << c.stereo;
        }
    }
}

TEST(ResamplerIngress, RatioOutOfRangeMakesNoBlock) {
    // 100 Hz needs a ratio of 48000 / 100 = 480, which is above 256, so fill_block fails before
    // taking any sample.
    Resampler r = Resampler::new_ingress(100, false);
    std::vector<float> in(5000, 0.5f);
    std::span<const float> cursor = in;
    auto filled = r.fill_block(cursor);
    ASSERT_FALSE(filled.ok());
    EXPECT_EQ(filled.error().message, "SRC ratio outside [1/256, 256] range.");
    EXPECT_EQ(cursor.size(), in.size());  // nothing taken
    auto err = r.process(in, std::span<float>());
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error().message, "SRC ratio outside [1/256, 256] range.");
    // 188 Hz is the lowest rate inside the range.
    Resampler low = Resampler::new_ingress(188, false);
    std::vector<float> in2(2 * 188, 0.5f);
    // 48000 / 188 ≈ 255.3 lies inside the range, while 187 would give ≈ 256.7. Two seconds at 188
    // Hz convert to about 96000 frames, so Blocks come out.
    EXPECT_GT(push(low, in2).size(), 0u);
}

TEST(ResamplerEgress, Mono48kDownmix) {
    Resampler r = Resampler::new_egress(48000, false);
    Block b;
    for (size_t i = 0; i < 960; ++i) {
        b.samples()[2 * i] = 1.0f;
        b.samples()[2 * i + 1] = 0.0f;
    }
    std::vector<float> out(960, -1.0f);
    auto n = r.drain_block(std::move(b), out);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 960u);
    // With left at 1 and right at 0, every mono output is 0.70710677, not the plain average 0.5.
    // The 960 mono frames exactly fill the buffer, so nothing goes to the remainder.
    for (float v : out) ASSERT_EQ(v, 0.70710677f);
    EXPECT_FALSE(r.has_remainder());
}

TEST(ResamplerEgress, RemainderIsDrainedFirst) {
    Resampler r = Resampler::new_egress(48000, true);
    // A fresh egress reports its remainder as silent.
    EXPECT_TRUE(r.remainder_silent());
    Block b;
    for (size_t i = 0; i < kBlockSamples; ++i) b.samples()[i] = static_cast<float>(i);
    b.is_silent = false;
    std::vector<float> out(100);
    // The 100-sample buffer takes the first 100 samples of the Block. The other 1820 stay in the
    // remainder along with the Block's non-silent flag, which is why remainder_silent turns false.
    auto n = r.drain_block(std::move(b), out);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 100u);
    EXPECT_EQ(out[99], 99.0f);
    EXPECT_TRUE(r.has_remainder());
    EXPECT_FALSE(r.remainder_silent());

    std::vector<float> rest(2000, -1.0f);
    auto m = r.drain_remainder(rest);
    ASSERT_TRUE(m.ok());
    // The remainder hands back samples 100 to 1919 in order and writes nothing past them. A second
    // drain on the emptied remainder returns 0 without error.
    EXPECT_EQ(*m, 1820u);
    EXPECT_EQ(rest[0], 100.0f);
    EXPECT_EQ(rest[1819], 1919.0f);
    EXPECT_EQ(rest[1820], -1.0f);
    EXPECT_FALSE(r.has_remainder());
    auto none = r.drain_remainder(rest);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, 0u);
}

TEST(ResamplerEgress, ConvertedLengthFollowsRate) {
    for (bool stereo : {false, true}) {
        Resampler r = Resampler::new_egress(44100, stereo);
        const size_t channels = stereo ? 2 : 1;
        // 50 Blocks (1 s) popped in chunks of 441 frames.
        std::vector<float> out;
        std::vector<float> chunk(441 * channels);
        size_t fed = 0;
        while (fed < 50) {
            size_t filled = 0;
            // Each chunk is filled from the remainder first and only then from new Blocks, so the
            // output stays in order. A Block that overfills the chunk leaves its excess for the
            // next chunk.
            if (r.has_remainder()) {
                auto n = r.drain_remainder(chunk);
                ASSERT_TRUE(n.ok());
                filled = *n;
            }
            while (filled < chunk.size() && fed < 50) {
                Block b;
                auto n = r.drain_block(std::move(b), std::span(chunk).subspan(filled));
                ASSERT_TRUE(n.ok());
                filled += *n;
                ++fed;
            }
            out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(filled));
        }
        // 1 s at 44.1 kHz, minus the converter's delay and what is still in the remainder.
        EXPECT_GT(out.size(), 42000 * channels);
        EXPECT_LE(out.size(), 44100 * channels);
    }
}

// Output drawn in pieces of any size is the same signal: the converter loses nothing when a Block gives it
// more input than the caller's buffer can take.
TEST(ResamplerEgress, PopSizeDoesNotChangeTheSignal) {
    for (bool stereo : {false, true}) {
        const size_t channels = stereo ? 2 : 1;
        auto drain_all = [&](size_t piece_frames) {
            Resampler r = Resampler::new_egress(44100, stereo);
            std::vector<float> out, piece(piece_frames * channels);
            size_t fed = 0;
            while (fed < 50) {
                size_t filled = 0;
                if (r.has_remainder()) filled = *r.drain_remainder(piece);
                while (filled < piece.size() && fed < 50) {
                    Block b;
                    for (size_t i = 0; i < 960; ++i) {
                        // The left channel carries a sine and the right carries half of it, so the
                        // mono output depends on both channels.
                        float v = 0.4f * std::sin(static_cast<float>(fed * 960 + i) * 0.02f);
                        b.samples()[2 * i] = v;
                        b.samples()[2 * i + 1] = 0.5f * v;
                    }
                    filled += *r.drain_block(std::move(b), std::span(piece).subspan(filled));
                    ++fed;
                }
                out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(filled));
            }
            return out;
        };
        // 5000-frame pieces take several Blocks per piece. 100-frame pieces leave most of each
        // Block in the remainder, so both ways of crossing Block borders are exercised.
        auto small = drain_all(100), medium = drain_all(441), large = drain_all(5000);
        // 50 Blocks at 44.1 kHz are 44100 frames, less the converter's delay and what waits in the remainder.
        for (const auto* v : {&small, &medium, &large}) EXPECT_GT(v->size(), 42000 * channels) << stereo;
        for (const auto* v : {&medium, &large}) {
            // The runs can stop at different points, so only their common prefix is compared.
            const size_t n = std::min(small.size(), v->size());
            float worst = 0.0f;
            for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::fabs(small[i] - (*v)[i]));
            EXPECT_LT(worst, 1e-5f) << stereo << " " << v->size();
        }
    }
}

TEST(ResamplerEgress, RatioOutOfRangeReportsText) {
    // A rate of 0 gives no valid ratio. Draining fails with the same text and keeps nothing in the
    // remainder.
    Resampler r = Resampler::new_egress(0, true);
    std::vector<float> out(10);
    auto n = r.drain_block(Block(), out);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().message, "SRC ratio outside [1/256, 256] range.");
    EXPECT_FALSE(r.has_remainder());
}

}  // namespace
