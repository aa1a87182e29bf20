#include "uxo/audio/decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "tests/cpp/uxo/audio/test_effects.h"
#include "uxo/audio/datagram.h"
#include "uxo/audio/encoder.h"

namespace {

using uxo::audio::AudioDecoder;
using uxo::audio::AudioDecoderConfig;
using uxo::audio::AudioEncoder;
using uxo::audio::AudioEncoderConfig;
using uxo::audio::Duration;
using uxo::audio::VoiceDatagram;
using Datagram = std::vector<uint8_t>;

AudioDecoder make(uint32_t rate = 48000, bool stereo = false, uint64_t jitter = 2, uint16_t media_id = 1) {
    AudioDecoderConfig c;
    c.sample_rate = rate;
    c.stereo = stereo;
    c.base_jitter_packets = jitter;
    c.media_id = media_id;
    return AudioDecoder(c);
}

// n datagrams of a 48 kHz stereo tone, in order.
std::vector<Datagram> encode_tone(size_t n, uint16_t media_id = 5) {
    AudioEncoderConfig c;
    c.stereo = true;
    c.bitrate_bps = 64000;
    auto e = AudioEncoder::create(c);
    std::vector<float> s(1920 * n);
    for (size_t i = 0; i < s.size(); ++i) s[i] = 0.4f * std::sin(static_cast<float>(i / 2) * 0.13f);
    EXPECT_TRUE(e->push(s).ok());
    std::vector<Datagram> out;
    std::vector<uint16_t> ids{media_id};
    while (true) {
        auto r = e->pop(ids);
        if (!r.ok() || !r->has_value()) break;
        out.push_back(std::move((*r)->bytes));
    }
    return out;
}

// A datagram with a chosen sequence number, time point and payload.
Datagram raw(uint32_t seq, uint32_t tp, std::vector<uint8_t> payload, bool eos = false) {
    Datagram buf(1500);
    std::vector<uint16_t> ids{1};
    auto n = VoiceDatagram::write(buf, ids, seq, tp, eos, std::nullopt, nullptr, payload);
    buf.resize(*n);
    return buf;
}

double rms(std::span<const float> v) {
    double s = 0;
    for (float x : v) s += static_cast<double>(x) * x;
    return v.empty() ? 0 : std::sqrt(s / static_cast<double>(v.size()));
}

TEST(AudioDecoder, PopBeforePushIsSilence) {
    AudioDecoder d = make();
    std::vector<float> out(960, 1.0f);
    auto r = d.pop(out);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->silence_changed);
    EXPECT_TRUE(r->is_silent);
    for (float v : out) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(d.jitter_stats().packets_total, 0u);
    std::vector<float> none;
    EXPECT_TRUE(d.pop(none).ok());
}

TEST(AudioDecoder, PushRefusalsLeaveCountersAlone) {
    AudioDecoder d = make();
    struct Case {
        Datagram bytes;
        std::string error;
    };
    std::vector<Case> cases{
        {{}, "decoding failed: unexpected end of buffer"},
        {{1, 2, 3, 4, 5}, "decoding failed: unexpected session id; 1"},
        {{0x00, 0x96, 0x02, 0x91, 0x05, 0x07, 0xCD, 0x07, 0x08, 0x00, 0xC4, 0x01, 0xAA}, "decoding failed: unknown kind"},
    };
    for (const Case& c : cases) {
        auto r = d.push(c.bytes);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(d.jitter_stats().packets_total, 0u);
}

TEST(AudioDecoder, HalvesOfOneBlockAt48kStereo) {
    auto packets = encode_tone(3);
    AudioDecoder d = make(48000, true, 0, 1);  // media id differs from the datagrams' 5: still played
    ASSERT_TRUE(d.push(packets[0]).ok());
    EXPECT_EQ(d.packets_buffered(), 1u);
    std::vector<float> a(960), b(960);
    auto r1 = d.pop(a);
    ASSERT_TRUE(r1.ok());
    EXPECT_TRUE(r1->silence_changed);
    EXPECT_FALSE(r1->is_silent);
    const uint32_t base = d.jitter().base();
    auto r2 = d.pop(b);
    ASSERT_TRUE(r2.ok());
    EXPECT_FALSE(r2->silence_changed);
    EXPECT_FALSE(r2->is_silent);
    EXPECT_EQ(d.jitter().base(), base);  // nothing decoded for the second half
    EXPECT_GT(rms(b), 0.01);
    EXPECT_EQ(d.jitter_stats().packets_processed, 1u);
}

TEST(AudioDecoder, MonoBlockGives960Samples) {
    auto packets = encode_tone(1);
    AudioDecoder d = make(48000, false, 0);
    ASSERT_TRUE(d.push(packets[0]).ok());
    std::vector<float> out(960);
    ASSERT_TRUE(d.pop(out).ok());
    EXPECT_TRUE(d.talking());
    EXPECT_EQ(d.jitter_stats().packets_processed, 1u);
    // The whole Block went out: the next sample needs a new step.
    const uint32_t base = d.jitter().base();
    std::vector<float> next(1);
    ASSERT_TRUE(d.pop(next).ok());
    EXPECT_EQ(d.jitter().base(), base + 1800);
}

TEST(AudioDecoder, SilenceStateAcrossBlocks) {
    auto packets = encode_tone(2);
    AudioDecoder d = make(48000, true, 2);
    ASSERT_TRUE(d.push(packets[0]).ok());
    // One silent step, then the packet: a pop spanning both reports not silent.
    std::vector<float> out(1920 * 2);
    auto r = d.pop(out);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->silence_changed);
    EXPECT_FALSE(r->is_silent);
    for (size_t i = 0; i < 1920; ++i) ASSERT_EQ(out[i], 0.0f);
    EXPECT_FALSE(d.is_silent());
}

TEST(AudioDecoder, HeldBlocksCostJitterSteps) {
    AudioDecoder d = make();
    kavo_test::add_effect<kavo_test::Delay>(d.pipeline(), 2);
    const uint32_t base = d.jitter().base();
    std::vector<float> out(960);
    ASSERT_TRUE(d.pop(out).ok());
    EXPECT_EQ(d.jitter().base() - base, 3u * 1800);
}

TEST(AudioDecoder, SwallowedBlocksEndAfterHundredAttempts) {
    AudioDecoder d = make();
    kavo_test::add_effect<kavo_test::Delay>(d.pipeline(), 1000);
    std::vector<float> out(960);
    auto r = d.pop(out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "decoding failed: pipeline processing failed to finish!");
    EXPECT_EQ(d.jitter().base(), 100u * 1800);
}

TEST(AudioDecoder, PoisonedPipeline) {
    AudioDecoder d = make();
    kavo_test::add_effect<kavo_test::Throw>(d.pipeline());
    std::vector<float> out(960);
    EXPECT_THROW((void)d.pop(out), std::runtime_error);
    auto r = d.pop(out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "decoding failed: lock poisoned");
}

TEST(AudioDecoder, OpusErrorIsReported) {
    AudioDecoder d = make(48000, false, 0);
    // A code-3 Opus packet announcing more frames than it holds.
    ASSERT_TRUE(d.push(raw(1, 1800, {0x03, 0xFF})).ok());
    std::vector<float> out(960);
    auto r = d.pop(out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "decoding failed: opus_decode_float: corrupted stream");
}

TEST(AudioDecoder, OddStereoOutputWithConverterIsRefused) {
    AudioDecoder d = make(44100, true);
    std::vector<float> out(881);
    auto r = d.pop(out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "decoding failed: stereo output must be a whole number of frames (an even sample count), got 881");
    EXPECT_EQ(d.jitter().base(), 0u);  // nothing taken
    std::vector<float> even(882);
    EXPECT_TRUE(d.pop(even).ok());
    // Without a converter an odd count is fine.
    AudioDecoder plain = make(48000, true);
    std::vector<float> odd(961);
    EXPECT_TRUE(plain.pop(odd).ok());
}

TEST(AudioDecoder, RateOutOfRangeReportsConverterText) {
    AudioDecoder d = make(100, false);
    std::vector<float> out(10);
    auto r = d.pop(out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "decoding failed: SRC ratio outside [1/256, 256] range.");
}

TEST(AudioDecoder, RttHintFromTimeField) {
    ::setenv("KAVO_JITTER_LOG", "/nonexistent-dir-for-kavo-tests", 1);
    AudioDecoder d = make(48000, false, 0);
    ::unsetenv("KAVO_JITTER_LOG");
    Datagram buf(100);
    std::vector<uint16_t> ids{1};
    std::vector<uint8_t> payload{0xF8, 0xFF, 0xFE};
    auto n = VoiceDatagram::write(buf, ids, 1, 18000, false, Duration{30, 0}, nullptr, payload);
    buf.resize(*n);
    ASSERT_TRUE(d.push(buf).ok());
    // 30.05 s of hint is ceil(5409) ticks: three extra slots of delay.
    EXPECT_EQ(d.jitter().base(), 18000u - 3 * 1800);
}

// A single lost packet during speech is rebuilt from the next packet's FEC data; a burst is concealed; the
// output keeps its length and is never cut to silence inside the burst.
TEST(AudioDecoder, LossRecoveryAndConcealment) {
    AudioEncoderConfig c;
    c.sample_rate = 48000;
    c.stereo = false;
    c.bitrate_bps = 32000;
    c.packet_loss_perc = 20;
    auto enc = AudioEncoder::create(c);
    ASSERT_TRUE(enc.ok());
    const size_t blocks = 60;
    std::vector<float> speechy(960 * blocks);
    for (size_t i = 0; i < speechy.size(); ++i) {
        float t = static_cast<float>(i) / 48000.0f;
        speechy[i] = 0.3f * std::sin(2 * 3.14159265f * 220 * t) * (0.6f + 0.4f * std::sin(2 * 3.14159265f * 3 * t)) +
                     0.1f * std::sin(2 * 3.14159265f * 660 * t);
    }
    ASSERT_TRUE(enc->push(speechy).ok());
    std::vector<Datagram> packets;
    std::vector<uint16_t> ids{1};
    while (true) {
        auto r = enc->pop(ids);
        ASSERT_TRUE(r.ok());
        if (!r->has_value()) break;
        packets.push_back(std::move((*r)->bytes));
    }
    ASSERT_EQ(packets.size(), blocks);

    // `late`: a packet that arrives one step after its usual time, so that the step before it has no next
    // packet to take FEC data from.
    auto run = [&](const std::vector<bool>& lost, uxo::audio::JitterStats* stats, size_t late = SIZE_MAX) {
        AudioDecoder d = make(48000, false, 2);
        std::vector<float> out;
        std::vector<float> step(960);
        for (size_t i = 0; i < blocks + 2; ++i) {
            if (i < blocks && !lost[i] && i != late) {
                EXPECT_TRUE(d.push(packets[i]).ok());
            }
            auto r = d.pop(step);
            EXPECT_TRUE(r.ok());
            out.insert(out.end(), step.begin(), step.end());
            if (late != SIZE_MAX && i == late + 1) {
                EXPECT_TRUE(d.push(packets[late]).ok());
            }
        }
        if (stats) *stats = d.jitter_stats();
        return out;
    };
    std::vector<bool> none(blocks, false), single(blocks, false), burst(blocks, false);
    single[30] = true;
    burst[30] = burst[31] = burst[32] = true;
    uxo::audio::JitterStats s_ref, s_single, s_burst;
    auto ref = run(none, &s_ref);
    auto fec = run(single, &s_single);
    auto conc = run(burst, &s_burst);
    auto plc = run(single, nullptr, 31);
    EXPECT_EQ(ref.size(), fec.size());
    EXPECT_EQ(ref.size(), conc.size());
    EXPECT_EQ(s_ref.packets_lost, 0u);
    EXPECT_EQ(s_single.packets_lost, 1u);
    EXPECT_EQ(s_burst.packets_lost, 3u);

    // Block 30 is played at step 32 (two slots of delay).
    auto block = [](const std::vector<float>& v, size_t step) { return std::span(v).subspan(step * 960, 960); };
    double ref_level = rms(block(ref, 32));
    ASSERT_GT(ref_level, 0.05);
    // FEC: the rebuilt frame is close to what the packet itself gave.
    double err = 0;
    for (size_t i = 0; i < 960; ++i) {
        double e = static_cast<double>(block(fec, 32)[i]) - block(ref, 32)[i];
        err += e * e;
    }
    double snr_db = 10 * std::log10(ref_level * ref_level * 960 / err);
    EXPECT_GT(snr_db, 3.0) << "FEC frame far from the original";
    // The same loss without the next packet at hand is concealed instead, which is further from the original.
    double err_plc = 0;
    for (size_t i = 0; i < 960; ++i) {
        double e = static_cast<double>(block(plc, 32)[i]) - block(ref, 32)[i];
        err_plc += e * e;
    }
    double snr_plc_db = 10 * std::log10(ref_level * ref_level * 960 / err_plc);
    std::printf("[ loss ] single loss: FEC %.1f dB SNR, concealment %.1f dB SNR\n", snr_db, snr_plc_db);
    EXPECT_GT(snr_db, snr_plc_db + 1.0);
    EXPECT_GT(rms(block(plc, 32)), 0.2 * ref_level);
    // Concealment: every lost step still carries signal.
    for (size_t s = 32; s < 35; ++s) EXPECT_GT(rms(block(conc, s)), 0.2 * ref_level) << s;
    // Both streams are back to the reference a few blocks after the loss.
    EXPECT_NEAR(rms(block(fec, 45)), rms(block(ref, 45)), 0.02);
    EXPECT_NEAR(rms(block(conc, 45)), rms(block(ref, 45)), 0.02);
}

}  // namespace
