/*
 * Implements JitterBuffer, whose deque keeps the rule that slot i holds the packet with time point
 * base_ + (i + 1) * 1800, so the front slot is what the next pop plays. insert maps a packet to
 * its slot by its wrapping distance from base_. It grows the deque at the front for late packets,
 * shifts the window for far-ahead ones, and counts each packet it does not place. pop advances
 * base_ one slot and tracks the idleness and talking state that insert uses to resynchronise.
 */
#include "uxo/audio/jitter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace uxo::audio {

namespace {

// Wrapping difference a - b read as a signed 32-bit value.
std::int32_t wrapping_diff(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
    std::int32_t out;
    if (__builtin_add_overflow(a, b, &out)) {
        return b > 0 ? std::numeric_limits<std::int32_t>::max() : std::numeric_limits<std::int32_t>::min();
    }
    return out;
}

// Hint ticks: ceil(max(0, hint seconds * 180)) as a signed 32-bit value; NaN gives 0, out of range clamps.
std::int32_t hint_ticks(const Duration& hint) {
    // Example: a 100 ms hint gives 0.1 * 180 = 18 ticks, and a negative hint gives 0 through max.
    double ticks = std::ceil(std::max(0.0, hint.as_secs_f64() * kJitterHintTicksPerSecond));
    if (std::isnan(ticks)) return 0;
    constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
    if (ticks >= static_cast<double>(max)) return max;
    return static_cast<std::int32_t>(ticks);
}

}  // namespace

// The packet count is capped at 100 slots before the multiply, so the product fits in 32 bits: 3
// packets give 5400 ticks, and 1000 give 180000.
JitterBuffer::JitterBuffer(std::uint64_t base_jitter_packets, std::optional<JitterLog> log)
    : base_jitter_ticks_(static_cast<std::uint32_t>(std::min<std::uint64_t>(base_jitter_packets, kJitterMaxSlots)) *
                         kJitterTicksPerSlot),
      log_(std::move(log)) {}

JitterStats JitterBuffer::stats() const {
    JitterStats s;
    s.packets_buffered = slots_.size();
    s.packets_total = packets_total_;
    s.packets_processed = packets_processed_;
    s.packets_too_early = packets_too_early_;
    s.packets_too_late = packets_too_late_;
    s.packets_dropped = packets_dropped_;
    s.packets_invalid = packets_invalid_;
    s.packets_repeated = packets_repeated_;
    s.packets_lost = packets_lost_;
    return s;
}

void JitterBuffer::place(std::size_t index, JitterPacket packet) {
    if (index >= slots_.size()) slots_.resize(index + 1);
    slots_[index] = std::move(packet);
}

void JitterBuffer::insert(JitterPacket packet) {
    packets_total_ += 1;
    if (log_) log_->record_push(packet);
    const std::uint32_t t = packet.time_point;

    // since_last_packet_ starts at 18000, so the first packet always resynchronises. Later packets
    // do so only when the buffer is empty after 10 unplayed steps.
    if (slots_.empty() && since_last_packet_ >= kJitterIdleTicks) {
        // Resynchronise after idleness: play this packet after the configured delay (plus the hint's part).
        std::int32_t delay =
            saturating_add(hint_ticks(packet.full_rtt_hint), static_cast<std::int32_t>(base_jitter_ticks_));
        // The delay is rounded down to whole slots so the packet lands on the grid. A base of 5400
        // plus an 18-tick hint gives 5418, then 5400, so the packet sits at index 2 and is played
        // by the third pop.
        delay = delay / static_cast<std::int32_t>(kJitterTicksPerSlot) * static_cast<std::int32_t>(kJitterTicksPerSlot);
        base_ = t - static_cast<std::uint32_t>(delay);
        // Cleared so that packets in the new window are not refused against a playout point from
        // before the idle period.
        last_popped_.reset();
    }

    const std::int32_t d = wrapping_diff(t, base_);
    // Time points off the 1800-tick grid cannot map to a slot. The C++ remainder keeps the sign of
    // d, so negative offsets are tested too.
    if (d % static_cast<std::int32_t>(kJitterTicksPerSlot) != 0) {
        packets_invalid_ += 1;
        return;
    }
    const std::int64_t k = d / static_cast<std::int32_t>(kJitterTicksPerSlot);

    if (d <= 0) {
        // At or before the last played step: play it next unless it is older than what was played.
        const std::int64_t front = 1 - k;
        const bool too_many =
            static_cast<std::int64_t>(slots_.size()) + front > static_cast<std::int64_t>(kJitterMaxSlots);
        const bool already_past = last_popped_ && wrapping_diff(*last_popped_, t) >= 0;
        if (too_many || already_past) {
            packets_too_late_ += 1;
            return;
        }
        for (std::int64_t i = 0; i < front; ++i) slots_.emplace_front();
        base_ -= static_cast<std::uint32_t>(front) * kJitterTicksPerSlot;
        slots_.front() = std::move(packet);
        return;
    }

    if (d <= kJitterFarAheadLimit) {
        const auto index = static_cast<std::size_t>(k - 1);
        if (index < slots_.size() && slots_[index].has_value()) {
            packets_repeated_ += 1;
            return;
        }
        place(index, std::move(packet));
        return;
    }

    // More than 100 slots ahead: restart the window so that this packet is the last of 100 slots.
    const auto g = static_cast<std::uint64_t>(k) - kJitterMaxSlots;
    // Example: 5 slots and k = 103 give g = 3. Three slots are erased and counted as dropped, a
    // now-empty front slot is popped (e = 1), base_ moves 4 slots, and the packet goes to index
    // 98, which matches t = base_ + 99 * 1800.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(slots_.size(), g));
    slots_.erase(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(n));
    packets_dropped_ += static_cast<std::uint32_t>(n);
    std::size_t e = 0;
    while (!slots_.empty() && !slots_.front().has_value()) {
        slots_.pop_front();
        ++e;
    }
    base_ += static_cast<std::uint32_t>(g + e) * kJitterTicksPerSlot;
    packets_too_early_ += 1;
    place(kJitterMaxSlots - 1 - e, std::move(packet));
}

JitterPop JitterBuffer::pop() {
    base_ += kJitterTicksPerSlot;
    if (log_) log_->write_pop(base_);

    if (!slots_.empty()) {
        std::optional<JitterPacket> slot = std::move(slots_.front());
        slots_.pop_front();
        if (slot) {
            // Placement keeps every packet at its slot's time, so a mismatch means the slot rule
            // was broken.
            if (slot->time_point != base_) throw std::logic_error("jitter buffer slot out of step with its clock");
            last_popped_ = slot->time_point;
            since_last_packet_ = 0;
            talking_ = !slot->is_end_of_spurt;
            packets_processed_ += 1;
            if (last_sequence_number_) {
                std::int32_t s;
                // Sequence numbers are compared as signed 32-bit values: last 7 and now 10 count 2
                // lost, while a backward step or an overflowing difference counts none.
                if (!__builtin_sub_overflow(static_cast<std::int32_t>(slot->sequence_number),
                                            static_cast<std::int32_t>(*last_sequence_number_), &s)) {
                    if (s > 1) packets_lost_ += static_cast<std::uint32_t>(s - 1);
                }
            }
            last_sequence_number_ = slot->sequence_number;
            return JitterPop{JitterPop::Kind::Packet, std::move(slot->payload)};
        }
    }

    // Nothing to play at this step. The idle count saturates instead of wrapping after hours of idleness.
    since_last_packet_ = saturating_add(since_last_packet_, static_cast<std::int32_t>(kJitterTicksPerSlot));
    // The test is strictly greater. After a played packet, empty steps 1 to 10 reach at most 18000
    // and still report Missing while talking; the 11th reports Silence.
    if (since_last_packet_ > kJitterIdleTicks) {
        talking_ = false;
        return JitterPop{JitterPop::Kind::Silence, std::nullopt};
    }
    if (talking_) {
        JitterPop out{JitterPop::Kind::Missing, std::nullopt};
        // The next slot's payload is copied rather than taken, so it is still played at its own
        // step after serving forward error correction here.
        if (!slots_.empty() && slots_.front().has_value()) out.payload = slots_.front()->payload;
        return out;
    }
    return JitterPop{JitterPop::Kind::Silence, std::nullopt};
}

}  // namespace uxo::audio
