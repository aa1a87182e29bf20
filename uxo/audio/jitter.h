// JitterBuffer: turns the irregular arrival of one peer stream's voice packets into a steady sequence of 20 ms
// playout steps. Packets are placed into slots by their time point (90 kHz media clock, 1800 per slot); each
// pop advances the playout clock by one slot and says what to play: a packet, a loss to conceal (with the next
// packet's payload when one is waiting, for forward error correction) or silence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "uxo/audio/jitter_log.h"
#include "uxo/audio/jitter_packet.h"
#include "vask/common/bytes.h"

namespace uxo::audio {

inline constexpr std::uint32_t kJitterTicksPerSlot = 1800;
inline constexpr std::int32_t kJitterIdleTicks = 18000;
inline constexpr std::size_t kJitterMaxSlots = 100;
inline constexpr std::int32_t kJitterFarAheadLimit = 101 * 1800 - 1;
inline constexpr double kJitterHintTicksPerSecond = 1800 * 0.1;

struct JitterPop {
    enum class Kind { Packet, Silence, Missing };
    Kind kind = Kind::Silence;
    // Packet: the payload to decode. Missing: the next slot's payload, when there is one.
    std::optional<vask::common::Bytes> payload;
};

struct JitterStats {
    std::uint64_t packets_buffered = 0;
    std::uint32_t packets_total = 0;
    std::uint32_t packets_processed = 0;
    std::uint32_t packets_too_early = 0;
    std::uint32_t packets_too_late = 0;
    std::uint32_t packets_dropped = 0;
    std::uint32_t packets_invalid = 0;
    std::uint32_t packets_repeated = 0;
    std::uint32_t packets_lost = 0;
};

class JitterBuffer {
public:
    explicit JitterBuffer(std::uint64_t base_jitter_packets, std::optional<JitterLog> log = std::nullopt);

    // Places the packet, or counts and releases it. Never fails.
    void insert(JitterPacket packet);
    // One 20 ms playout step.
    JitterPop pop();

    std::size_t packets_buffered() const { return slots_.size(); }
    JitterStats stats() const;
    bool talking() const { return talking_; }
    std::uint32_t base() const { return base_; }
    std::uint32_t base_jitter_ticks() const { return base_jitter_ticks_; }
    std::int32_t since_last_packet() const { return since_last_packet_; }
    const JitterLog* log() const { return log_ ? &*log_ : nullptr; }

private:
    void place(std::size_t index, JitterPacket packet);

    std::deque<std::optional<JitterPacket>> slots_;
    std::uint32_t base_ = 0;
    std::optional<std::uint32_t> last_popped_;
    std::optional<std::uint32_t> last_sequence_number_;
    std::int32_t since_last_packet_ = kJitterIdleTicks;
    std::uint32_t base_jitter_ticks_;
    bool talking_ = false;
    std::uint32_t packets_total_ = 0;
    std::uint32_t packets_invalid_ = 0;
    std::uint32_t packets_too_late_ = 0;
    std::uint32_t packets_too_early_ = 0;
    std::uint32_t packets_repeated_ = 0;
    std::uint32_t packets_dropped_ = 0;
    std::uint32_t packets_processed_ = 0;
    std::uint32_t packets_lost_ = 0;
    std::optional<JitterLog> log_;
};

}  // namespace uxo::audio
