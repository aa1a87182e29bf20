#include "uxo/audio/jitter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using uxo::audio::Duration;
using uxo::audio::JitterBuffer;
using uxo::audio::JitterPacket;
using uxo::audio::JitterPop;
using Kind = JitterPop::Kind;

constexpr uint32_t kSlot = 1800;

JitterPacket packet(uint32_t seq, uint32_t tp, bool eos = false, uint8_t tag = 0) {
    JitterPacket p;
    p.full_rtt_hint = Duration::from_millis(100);
    p.payload = vask::common::Bytes::copy_from(std::vector<uint8_t>{tag});
    p.sequence_number = seq;
    p.time_point = tp;
    p.is_end_of_spurt = eos;
    return p;
}

// What pop gave, with the payload's tag byte (-1 for none).
struct Step {
    Kind kind;
    int tag;
    bool operator==(const Step&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Step& s) {
    const char* names[] = {"Packet", "Silence", "Missing"};
    return os << names[static_cast<int>(s.kind)] << "(" << s.tag << ")";
}
Step pop(JitterBuffer& jb) {
    JitterPop p = jb.pop();
    return Step{p.kind, p.payload ? static_cast<int>((*p.payload)[0]) : -1};
}
constexpr Step kSilence{Kind::Silence, -1};

TEST(JitterBuffer, StartsDelayedByBaseJitter) {
    const uint32_t t = 1000000;
    JitterBuffer jb(2);
    jb.insert(packet(1, t, false, 7));
    EXPECT_EQ(jb.base(), t - 2 * kSlot);  // hint of 100 ms is 18 ticks: no extra slot
    EXPECT_EQ(jb.packets_buffered(), 2u);
    EXPECT_EQ(pop(jb), kSilence);
    EXPECT_EQ(pop(jb), (Step{Kind::Packet, 7}));
    EXPECT_TRUE(jb.talking());
    EXPECT_EQ(jb.stats().packets_processed, 1u);
}

TEST(JitterBuffer, BaseJitterCappedAt100) {
    EXPECT_EQ(JitterBuffer(250).base_jitter_ticks(), 180000u);
    EXPECT_EQ(JitterBuffer(0).base_jitter_ticks(), 0u);
    EXPECT_EQ(JitterBuffer(UINT64_MAX).base_jitter_ticks(), 180000u);
}

TEST(JitterBuffer, LongHintAddsSlots) {
    // 20 s of hint is 3600 ticks: two extra slots.
    JitterBuffer jb(1);
    JitterPacket p = packet(1, 50000);
    p.full_rtt_hint = Duration{20, 0};
    jb.insert(p);
    EXPECT_EQ(jb.base(), 50000u - 3 * kSlot);
    // An absurd hint saturates instead of overflowing; a delay beyond 100 slots is then cut back to 100.
    JitterBuffer big(100);
    p.full_rtt_hint = Duration{UINT64_MAX, 999999999};
    big.insert(p);
    EXPECT_EQ(big.stats().packets_total, 1u);
    EXPECT_EQ(big.stats().packets_too_early, 1u);
    EXPECT_EQ(big.base(), 50000u - 100 * kSlot);
    EXPECT_EQ(big.packets_buffered(), 100u);
}

TEST(JitterBuffer, RefusalsAreCounted) {
    const uint32_t t = 90000;
    JitterBuffer jb(0);
    jb.insert(packet(1, t, false, 1));  // base = t, slot 0 holds ... nothing: d = 0 goes to the front
    EXPECT_EQ(pop(jb), (Step{Kind::Packet, 1}));
    // base is now t + 1800 (well: t was placed at slot 0 with base t - 1800).
    const uint32_t base = jb.base();
    jb.insert(packet(2, base + 900));  // not on the slot grid
    EXPECT_EQ(jb.stats().packets_invalid, 1u);
    jb.insert(packet(3, base + kSlot, false, 3));
    jb.insert(packet(3, base + kSlot, false, 4));  // the same packet again
    EXPECT_EQ(jb.stats().packets_repeated, 1u);
    EXPECT_EQ(pop(jb), (Step{Kind::Packet, 3}));  // the first copy is played
    jb.insert(packet(0, t));  // at or below the last played packet
    EXPECT_EQ(jb.stats().packets_too_late, 1u);
    EXPECT_EQ(jb.stats().packets_total, 5u);
}

TEST(JitterBuffer, LatePacketAboveLastPlayedIsPlayedNext) {
    const uint32_t t = 500000;
    JitterBuffer jb(0);
    jb.insert(packet(10, t, false, 10));
    EXPECT_EQ(pop(jb), (Step{Kind::Packet, 10}));
    // Three steps of nothing while talking: concealment.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pop(jb).kind, Kind::Missing);
    const uint32_t base = jb.base();
    // 2 slots behind base but above the last played packet: played next.
    jb.insert(packet(11, base - 2 * kSlot, false, 11));
    EXPECT_EQ(jb.packets_buffered(), 3u);
    EXPECT_EQ(jb.base(), base - 3 * kSlot);
    EXPECT_EQ(pop(jb), (Step{Kind::Packet, 11}));
    EXPECT_EQ(jb.stats().packets_too_late, 0u);
    // At the last played packet: too late.
    jb.insert(packet(11, t + kSlot));
    jb.insert(packet(9, t - kSlot));
    EXPECT_EQ(jb.stats().packets_too_late, 2u);
}

// Lateness is judged on the wrapping clock: a late packet just past 2^31 is newer than one played just below
// it, although the two read the other way round as signed numbers.
TEST(JitterBuffer, LatenessAcrossTheSignedBoundary) {
    const uint32_t below = 0x80000000u / kSlot * kSlot;  // 2147482800, the last slot below 2^31
    JitterBuffer jb(0);
    jb.insert(packet(1, below, false, 1));
    EXPECT_EQ(pop(jb), (Step{Kind::Packet, 1}));
    EXPECT_EQ(pop(jb).kind, Kind::Missing);  // the step at below + 1800 had nothing
    jb.insert(packet(2, below + kSlot, false, 2));
    EXPECT_EQ(pop(jb), (Step{Kind::Packet, 2}));
    EXPECT_EQ(jb.stats().packets_too_late, 0u);
    jb.insert(packet(0, below, false, 0));  // older than what was played
    EXPECT_EQ(jb.stats().packets_too_late, 1u);
}

TEST(JitterBuffer, LossCountFromSequenceGaps) {
    struct Case {
        uint32_t first, second, lost;
    };
    for (Case c : {Case{10, 13, 2}, Case{10, 11, 0}, Case{4294967295u, 0, 0}, Case{4294967294u, 1, 2},
                   Case{13, 10, 0}, Case{0x7FFFFFFFu, 0x80000002u, 0}}) {
        JitterBuffer jb(0);
        jb.insert(packet(c.first, 10 * kSlot));
        jb.insert(packet(c.second, 11 * kSlot));
        EXPECT_EQ(pop(jb).kind, Kind::Packet);
        EXPECT_EQ(pop(jb).kind, Kind::Packet);
        EXPECT_EQ(jb.stats().packets_lost, c.lost) << c.first << " -> " << c.second;
    }
}

TEST(JitterBuffer, FarAheadRestartsWindow) {
    const uint32_t t = 1800000;
    JitterBuffer jb(2);
    jb.insert(packet(1, t, false, 1));  // base = t - 2 slots: slots [empty, p1]
    jb.insert(packet(2, t + kSlot, false, 2));
    EXPECT_EQ(jb.packets_buffered(), 3u);
    const uint32_t base = jb.base();
    jb.insert(packet(3, base + 150 * kSlot, false, 3));
    auto s = jb.stats();
    EXPECT_EQ(s.packets_too_early, 1u);
    EXPECT_EQ(s.packets_dropped, 3u);
    EXPECT_EQ(jb.base(), base + 50 * kSlot);
    EXPECT_EQ(jb.packets_buffered(), 100u);
    for (int i = 0; i < 99; ++i) ASSERT_NE(pop(jb).kind, Kind::Packet) << i;
    EXPECT_EQ(pop(jb), (Step{Kind::Packet, 3}));
}

TEST(JitterBuffer, FarAheadSkipsLeadingEmptySlots) {
    JitterBuffer jb(5);
    jb.insert(packet(1, 100 * kSlot, false, 1));  // 5 slots: 4 empty, then the packet
    const uint32_t base = jb.base();
    // 102 slots ahead: g = 2 drops two empty slots, then the two further empty ones go as well.
    jb.insert(packet(2, base + 102 * kSlot, false, 2));
    EXPECT_EQ(jb.stats().packets_dropped, 2u);
    EXPECT_EQ(jb.base(), base + 4 * kSlot);
    EXPECT_EQ(pop(jb), (Step{Kind::Packet, 1}));
    EXPECT_EQ(jb.packets_buffered(), 97u);
    for (int i = 0; i < 96; ++i) pop(jb);
    EXPECT_EQ(pop(jb), (Step{Kind::Packet, 2}));
}

TEST(JitterBuffer, MissingCarriesNextPayloadDuringSpeech) {
    JitterBuffer jb(0);
    jb.insert(packet(1, 10 * kSlot, false, 1));
    jb.insert(packet(3, 12 * kSlot, false, 3));
    EXPECT_EQ(pop(jb), (Step{Kind::Packet, 1}));
    EXPECT_EQ(pop(jb), (Step{Kind::Missing, 3}));  // FEC from the next packet
    EXPECT_EQ(pop(jb), (Step{Kind::Packet, 3}));
    EXPECT_EQ(jb.stats().packets_lost, 1u);
    EXPECT_EQ(pop(jb), (Step{Kind::Missing, -1}));  // plain concealment
}

TEST(JitterBuffer, TalkSpurts) {
    JitterBuffer jb(0);
    jb.insert(packet(1, 10 * kSlot, false, 1));
    jb.insert(packet(2, 11 * kSlot, true, 2));  // end of spurt
    EXPECT_EQ(pop(jb), (Step{Kind::Packet, 1}));
    EXPECT_TRUE(jb.talking());
    EXPECT_EQ(pop(jb), (Step{Kind::Packet, 2}));
    EXPECT_FALSE(jb.talking());
    EXPECT_EQ(pop(jb), kSilence);  // silence at once after an end of spurt
    EXPECT_EQ(pop(jb), kSilence);
}

TEST(JitterBuffer, ConcealmentEndsAfterTenSteps) {
    JitterBuffer jb(0);
    jb.insert(packet(1, 10 * kSlot, false, 1));
    EXPECT_EQ(pop(jb).kind, Kind::Packet);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(pop(jb).kind, Kind::Missing) << i;
    EXPECT_EQ(pop(jb), kSilence);
    EXPECT_FALSE(jb.talking());
}

TEST(JitterBuffer, ResyncAfterIdle) {
    JitterBuffer jb(2);
    jb.insert(packet(1, 10 * kSlot, false, 1));
    pop(jb);
    EXPECT_EQ(pop(jb).kind, Kind::Packet);
    for (int i = 0; i < 11; ++i) pop(jb);  // idle for more than 200 ms
    // A packet from a restarted stream far away in media time: resynchronised, not too early.
    const uint32_t t = 0xFFFFF000u / kSlot * kSlot;
    jb.insert(packet(500, t, false, 5));
    EXPECT_EQ(jb.base(), t - 2 * kSlot);
    EXPECT_EQ(jb.stats().packets_too_early, 0u);
    pop(jb);
    EXPECT_EQ(pop(jb), (Step{Kind::Packet, 5}));
    EXPECT_EQ(jb.stats().packets_lost, 498u);  // sequence gap counted as is
}

TEST(JitterBuffer, ClockWrapsAround) {
    JitterBuffer jb(0);
    uint32_t t = 0u - 2 * kSlot;  // two slots before the wrap
    for (uint32_t i = 0; i < 5; ++i) jb.insert(packet(i, t + i * kSlot, false, static_cast<uint8_t>(i)));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(pop(jb), (Step{Kind::Packet, i}));
    EXPECT_EQ(jb.stats().packets_invalid + jb.stats().packets_too_late + jb.stats().packets_too_early, 0u);
}

TEST(JitterBuffer, BufferedCountsEmptySlots) {
    JitterBuffer jb(0);
    jb.insert(packet(1, 10 * kSlot));
    EXPECT_EQ(pop(jb).kind, Kind::Packet);
    EXPECT_EQ(jb.packets_buffered(), 0u);
    jb.insert(packet(4, jb.base() + 3 * kSlot));
    EXPECT_EQ(jb.packets_buffered(), 3u);
    EXPECT_EQ(jb.stats().packets_buffered, 3u);
}

TEST(JitterBuffer, FrontInsertionLimitedTo100Slots) {
    JitterBuffer jb(100);
    jb.insert(packet(1, 200 * kSlot));  // 100 slots, the packet last
    EXPECT_EQ(jb.packets_buffered(), 100u);
    jb.insert(packet(0, jb.base()));  // would need a 101st slot at the front
    EXPECT_EQ(jb.stats().packets_too_late, 1u);
    EXPECT_EQ(jb.packets_buffered(), 100u);
}

TEST(JitterBuffer, IdleCounterSaturates) {
    JitterBuffer jb(0);
    // Far more empty steps than fit into the signed counter would wrap it without the cap.
    for (int i = 0; i < 1200000; ++i) jb.pop();
    EXPECT_EQ(jb.since_last_packet(), INT32_MAX);
    jb.insert(packet(1, 77 * kSlot, false, 1));
    EXPECT_EQ(jb.base(), 76u * kSlot);  // still resynchronises
    EXPECT_EQ(pop(jb), (Step{Kind::Packet, 1}));
}

}  // namespace
