/*
 * Tests AudioEncoder end to end: samples are pushed, cut into 960-sample blocks at 48 kHz, run
 * through the encoder's effect pipeline and popped as datagrams, which the tests read back with
 * VoiceDatagram::parse. The helpers turn every failed result into an exception, so a test stops at
 * the first unexpected outcome instead of reading an empty value. Test effects from test_effects.h
 * are inserted into e.pipeline() to script what happens to each block: ScriptedSilence marks
 * blocks silent, Delay holds them, and Throw poisons the pipeline. The cases cover the FEC
 * fallback log, silence and end-of-spurt flags, sequence and time-point counters with wraparound,
 * and the exact error texts from create, push and pop.
 */
#include "uxo/audio/encoder.h"

#include <gtest/gtest.h>

#include <opus/opus.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "tests/cpp/uxo/audio/test_effects.h"
#include "uxo/audio/datagram.h"
#include "vask/common/log.h"

namespace {

using uxo::audio::AudioEncoder;
using uxo::audio::AudioEncoderConfig;
using uxo::audio::EncodedDatagram;
using uxo::audio::VoiceDatagram;

// The defaults are 48000 Hz, mono and 32000 bps. A failed create becomes a runtime_error carrying
// the error's message.
AudioEncoder make(uint32_t rate = 48000, bool stereo = false, uint32_t bitrate = 32000) {
    AudioEncoderConfig c;
    c.sample_rate = rate;
    c.stereo = stereo;
    c.bitrate_bps = bitrate;
    auto e = AudioEncoder::create(c);
    if (!e) throw std::runtime_error(e.error().message());
    return std::move(*e);
}

// Sample i is amp * sin(i * step). With the defaults, sample 0 is 0 and the wave advances 0.05 rad
// per sample.
std::vector<float> tone(size_t n, float amp = 0.3f, float step = 0.05f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = amp * std::sin(static_cast<float>(i) * step);
    return v;
}

// Default media-id list, a single id 1, used by pop_one and by direct pop calls.
const std::vector<uint16_t> kIds{1};

// pop returns a result wrapping an optional. An error throws with its message, and an empty
// optional throws "no datagram", so callers get a datagram that was really ready.
EncodedDatagram pop_one(AudioEncoder& e, const std::vector<uint16_t>& ids = kIds) {
    auto r = e.pop(ids);
    if (!r) throw std::runtime_error(r.error().message());
    if (!r->has_value()) throw std::runtime_error("no datagram");
    return std::move(**r);
}

// The parse error exposes message as a field, unlike the encoder errors, which expose a method.
VoiceDatagram parse(const EncodedDatagram& d) {
    auto p = VoiceDatagram::parse(d.bytes);
    if (!p) throw std::runtime_error(p.error().message);
    return std::move(*p);
}

// Keeps only events whose target is "uxo::audio::opus". It accepts every level from Trace up, so a
// Debug event is never filtered out before write.
class OpusLogSink : public vask::common::log::Sink {
public:
    vask::common::log::Level min_level() const override { return vask::common::log::Level::Trace; }
    void write(vask::common::log::Level level, std::string_view target, std::string_view message) override {
        std::lock_guard lock(mutex_);
        if (target == "uxo::audio::opus") events.emplace_back(level, std::string(message));
    }
    std::vector<std::tuple<vask::common::log::Level, std::string>> events;

private:
    std::mutex mutex_;
};

// The installed libopus refuses in-band FEC mode 2; every encoder falls back to mode 1 and says so in a DEBUG
// event, and still gets FEC switched on.
TEST(AudioEncoder, InbandFecFallbackIsLoggedAtEveryCreation) {
    // The sink is installed only around the two creations, so only their events are captured. It
    // is cleared again before any assertion runs.
    auto sink = std::make_shared<OpusLogSink>();
    vask::common::log::set_sink(sink);
    AudioEncoder a = make();
    AudioEncoder b = make(44100, true);
    vask::common::log::set_sink(nullptr);

    // Probes the linked libopus directly on encoder a. If mode 2 is refused, each of the two
    // creations must have logged the fallback once, giving exactly 2 events.
    const bool mode2_refused = opus_encoder_ctl(a.opus().raw(), OPUS_SET_INBAND_FEC(2)) != OPUS_OK;
    if (mode2_refused) {
        const std::string text =
            "failed to enable Opus inband FEC (opus_encoder_ctl(OPUS_SET_INBAND_FEC): invalid argument); trying "
            "fallback";
        ASSERT_EQ(sink->events.size(), 2u);
        for (const auto& [level, message] : sink->events) {
            EXPECT_EQ(level, vask::common::log::Level::Debug);
            EXPECT_EQ(message, text);
        }
    } else {
        EXPECT_TRUE(sink->events.empty());
    }
    // Whichever branch applied, both encoders must report FEC as non-zero.
    for (AudioEncoder* e : {&a, &b}) {
        opus_int32 fec = 0;
        ASSERT_EQ(opus_encoder_ctl(e->opus().raw(), OPUS_GET_INBAND_FEC(&fec)), OPUS_OK);
        EXPECT_NE(fec, 0);
    }
}

// A new encoder starts silent with nothing queued. pop on an empty queue succeeds with no datagram
// rather than failing.
TEST(AudioEncoder, FreshEncoder) {
    AudioEncoder e = make();
    EXPECT_EQ(e.queued_blocks(), 0u);
    EXPECT_TRUE(e.last_silent());
    EXPECT_TRUE(e.is_silent());
    EXPECT_EQ(e.sample_rate(), 48000u);
    EXPECT_FALSE(e.stereo());
    auto r = e.pop(kIds);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
}

TEST(AudioEncoder, EveryBlockIsSentWithoutVoiceActivity) {
    AudioEncoder e = make();
    auto samples = tone(960 * 5);
    // 959 samples are one short of a block, so nothing is queued. The other 3841 samples complete
    // the total of 4800, which is 5 * 960, giving five blocks.
    ASSERT_TRUE(e.push(std::span(samples).first(959)).ok());
    EXPECT_EQ(e.queued_blocks(), 0u);
    ASSERT_TRUE(e.push(std::span(samples).subspan(959)).ok());
    EXPECT_EQ(e.queued_blocks(), 5u);

    std::vector<VoiceDatagram> got;
    for (int i = 0; i < 5; ++i) {
        // Only the first datagram flips silence_changed, because the encoder starts in the silent
        // state. The ids {7, 9} are copied into every datagram.
        EncodedDatagram d = pop_one(e, {7, 9});
        EXPECT_EQ(d.silence_changed, i == 0);
        EXPECT_FALSE(d.is_silent);
        EXPECT_LE(d.bytes.size(), 1500u);
        got.push_back(parse(d));
    }
    EXPECT_FALSE(e.pop(kIds)->has_value());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(std::vector<uint16_t>(got[i].media_ids.begin(), got[i].media_ids.end()),
                  (std::vector<uint16_t>{7, 9}));
        EXPECT_FALSE(got[i].is_end_of_spurt);
        EXPECT_FALSE(got[i].rtt_hint.has_value());
        EXPECT_FALSE(got[i].payload.empty());
        if (i > 0) {
            // Consecutive datagrams step the sequence number by 1 and the time point by 1800 per
            // block.
            EXPECT_EQ(got[i].sequence_number, got[i - 1].sequence_number + 1);
            EXPECT_EQ(got[i].time_point, got[i - 1].time_point + 1800);
        }
    }
}

TEST(AudioEncoder, QosListFollowsSwitch) {
    struct Case {
        const char* value;
        bool on;
    };
    // An unset value and the exact text "true" turn the QoS list on, and the last case does too.
    // "false", "1", "TRUE" and the empty string turn it off, so the match is case-sensitive.
    for (Case c : {Case{nullptr, true}, Case{"true", true}, Case{"false", false}, Case{"1", false},
                   Case{"TRUE", false}, Case{"", false}, Case{"\xff", true}}) {
        EXPECT_EQ(uxo::audio::qos_log_from_value(c.value), c.on) << (c.value ? c.value : "(unset)");
    }
    // This process's own decision: three stamps (creation, before and after encoding) when on.
    AudioEncoder e = make();
    auto samples = tone(960);
    ASSERT_TRUE(e.push(samples).ok());
    VoiceDatagram d = parse(pop_one(e));
    // The outcome depends on this process's environment, so both branches are accepted. When on,
    // the three stamps must be non-decreasing.
    if (uxo::audio::qos_log_enabled()) {
        ASSERT_TRUE(d.qos.has_value());
        ASSERT_EQ(d.qos->size(), 3u);
        EXPECT_LE((*d.qos)[0], (*d.qos)[1]);
        EXPECT_LE((*d.qos)[1], (*d.qos)[2]);
    } else {
        EXPECT_FALSE(d.qos.has_value());
    }
}

TEST(AudioEncoder, SilenceEndsSpurts) {
    AudioEncoder e = make();
    // A voiced, B silent, C silent, D voiced, E voiced.
    kavo_test::add_effect<kavo_test::ScriptedSilence>(e.pipeline(),
                                                      std::vector<bool>{false, true, true, false, false});
    auto samples = tone(960 * 5);
    ASSERT_TRUE(e.push(samples).ok());

    // Only the first silent block in a run is sent, flagged is_silent and end of spurt. Later
    // silent blocks produce nothing until voice returns.
    EncodedDatagram a = pop_one(e);
    EXPECT_TRUE(a.silence_changed);
    EXPECT_FALSE(a.is_silent);
    EncodedDatagram b = pop_one(e);
    EXPECT_TRUE(b.silence_changed);
    EXPECT_TRUE(b.is_silent);
    EXPECT_TRUE(e.last_silent());
    EncodedDatagram d = pop_one(e);  // C is skipped
    EXPECT_TRUE(d.silence_changed);
    EXPECT_FALSE(d.is_silent);
    EncodedDatagram e2 = pop_one(e);
    EXPECT_FALSE(e2.silence_changed);

    VoiceDatagram pa = parse(a), pb = parse(b), pd = parse(d);
    EXPECT_FALSE(pa.is_end_of_spurt);
    EXPECT_TRUE(pb.is_end_of_spurt);
    EXPECT_FALSE(pd.is_end_of_spurt);
    // The sequence number has no gap over the skipped block C. The time point does jump, from B to
    // D by 2 * 1800 = 3600.
    EXPECT_EQ(pb.sequence_number, pa.sequence_number + 1);
    EXPECT_EQ(pd.sequence_number, pb.sequence_number + 1);
    EXPECT_EQ(pd.time_point, pb.time_point + 3600);
}

TEST(AudioEncoder, FirstSilentBlockYieldsNothing) {
    AudioEncoder e = make();
    kavo_test::add_effect<kavo_test::ScriptedSilence>(e.pipeline(), std::vector<bool>{true, true, false});
    auto samples = tone(960 * 3);
    ASSERT_TRUE(e.push(samples).ok());
    // The counters are read before popping because the pop itself consumes the two leading silent
    // blocks.
    uint32_t tp = e.opus().time_point();
    uint32_t seq = e.opus().sequence_number();
    EncodedDatagram d = pop_one(e);  // consumes both silent Blocks first
    VoiceDatagram p = parse(d);
    // Silent blocks at the start are dropped without a datagram, since the encoder is already
    // silent. They advance the time point by 3600 but leave the sequence number, so the first
    // datagram carries the starting sequence.
    EXPECT_EQ(p.time_point, tp + 3600);
    EXPECT_EQ(p.sequence_number, seq);
    EXPECT_TRUE(d.silence_changed);
}

TEST(AudioEncoder, HeldBlocksGiveNothing) {
    AudioEncoder e = make();
    // With Delay(2), the two blocks pushed first are taken from the queue and nothing comes out of
    // the pipeline. The third block lets a datagram through.
    kavo_test::add_effect<kavo_test::Delay>(e.pipeline(), 2);
    auto samples = tone(960 * 3);
    ASSERT_TRUE(e.push(std::span(samples).first(1920)).ok());
    EXPECT_FALSE(e.pop(kIds)->has_value());
    EXPECT_EQ(e.queued_blocks(), 0u);
    ASSERT_TRUE(e.push(std::span(samples).subspan(1920)).ok());
    EXPECT_TRUE(e.pop(kIds)->has_value());
}

TEST(AudioEncoder, CountersWrap) {
    AudioEncoder e = make();
    // The sequence starts at 0xFFFFFFFF and wraps to 0. The time point 0xFFFFFFFF - 899 plus 1800
    // is 2^32 + 900, which wraps to 900.
    e.opus().set_counters(0xFFFFFFFFu, 0xFFFFFFFFu - 899);
    auto samples = tone(960 * 2);
    ASSERT_TRUE(e.push(samples).ok());
    VoiceDatagram a = parse(pop_one(e));
    VoiceDatagram b = parse(pop_one(e));
    EXPECT_EQ(a.sequence_number, 0xFFFFFFFFu);
    EXPECT_EQ(b.sequence_number, 0u);
    EXPECT_EQ(a.time_point, 0xFFFFFFFFu - 899);
    EXPECT_EQ(b.time_point, 900u);
}

TEST(AudioEncoder, StartValuesDiffer) {
    // Random 32-bit starts: eight encoders all sharing one start is practically impossible.
    std::vector<uint32_t> seqs, tps;
    for (int i = 0; i < 8; ++i) {
        AudioEncoder e = make();
        seqs.push_back(e.opus().sequence_number());
        tps.push_back(e.opus().time_point());
    }
    // The test only checks that not all eight values are equal, so it tolerates occasional
    // collisions.
    EXPECT_FALSE(std::all_of(seqs.begin(), seqs.end(), [&](uint32_t v) { return v == seqs[0]; }));
    EXPECT_FALSE(std::all_of(tps.begin(), tps.end(), [&](uint32_t v) { return v == tps[0]; }));
}

TEST(AudioEncoder, Errors) {
    AudioEncoderConfig bad;
    bad.bitrate_bps = 0;
    // A zero bitrate is refused by libopus's own OPUS_SET_BITRATE ctl, and the encoder reports the
    // ctl by name.
    auto created = AudioEncoder::create(bad);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().message(), "encoder creation failed: opus_encoder_ctl(OPUS_SET_BITRATE): invalid argument");

    // Too many media ids: the datagram is written and every parser refuses it.
    AudioEncoder e = make();
    auto samples = tone(960 * 2);
    ASSERT_TRUE(e.push(samples).ok());
    // The encoder writes five ids without checking the count; only the parser rejects it.
    EncodedDatagram d = pop_one(e, {1, 2, 3, 4, 5});
    EXPECT_EQ(VoiceDatagram::parse(d.bytes).error().message, "too many media ids");

    // A media-id list that does not fit the 1500-byte buffer.
    std::vector<uint16_t> many(800, 1000);
    auto r = e.pop(many);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "encoding failed: error while writing multi-byte MessagePack value");
    EXPECT_EQ(e.queued_blocks(), 0u);
}

TEST(AudioEncoder, StereoNeedsWholeFramesWithConverter) {
    AudioEncoder conv = make(44100, true);
    auto samples = tone(883);
    // With the 44.1 kHz converter, an odd count fails the whole push and names the count. 882
    // samples make whole frames and are accepted.
    auto r = conv.push(samples);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "encoding failed: stereo samples must come in whole frames (an even count), got 883");
    EXPECT_TRUE(conv.push(std::span(samples).first(882)).ok());

    // At 48 kHz samples are copied one by one; an odd push completes with the next one.
    AudioEncoder plain = make(48000, true);
    auto s2 = tone(1920);
    ASSERT_TRUE(plain.push(std::span(s2).first(1919)).ok());
    ASSERT_TRUE(plain.push(std::span(s2).subspan(1919)).ok());
    // 1919 + 1 = 1920 interleaved samples, which is 960 frames, one block.
    EXPECT_EQ(plain.queued_blocks(), 1u);
}

TEST(AudioEncoder, RateTheConverterRefusesFailsEveryPush) {
    // 100 Hz is outside libsamplerate's ratio range: each push reports the converter's text and takes nothing.
    AudioEncoder e = make(100, false);
    auto samples = tone(500);
    // The push fails the same way every time and queues nothing. An empty push succeeds because
    // there is nothing to convert.
    for (int i = 0; i < 2; ++i) {
        auto r = e.push(samples);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "encoding failed: SRC ratio outside [1/256, 256] range.");
    }
    EXPECT_EQ(e.queued_blocks(), 0u);
    EXPECT_TRUE(e.push(std::span<const float>()).ok());  // nothing to convert, nothing to refuse
}

TEST(AudioEncoder, PoisonedPipeline) {
    AudioEncoder e = make();
    kavo_test::add_effect<kavo_test::Throw>(e.pipeline());
    auto samples = tone(960 * 2);
    ASSERT_TRUE(e.push(samples).ok());
    // The effect's exception escapes the first pop. Every later pop reports the poisoned lock, and
    // no block stays queued.
    EXPECT_THROW((void)e.pop(kIds), std::runtime_error);
    auto r = e.pop(kIds);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "pipeline error: lock poisoned");
    EXPECT_EQ(e.queued_blocks(), 0u);
}

}  // namespace
