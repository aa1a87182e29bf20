// Voice datagram: one Opus packet of one media stream with its sequence number and media clock, sent as one
// unreliable QUIC datagram of the room's session. Layout: a QUIC varint session id (always 0), then one
// MessagePack array [kind = 1, media ids, sequence number, time point, flags, (time field), (qos), payload].
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "uxo/audio/duration.h"
#include "vask/common/bytes.h"
#include "vask/common/result.h"

namespace uxo::audio {

// Receivers accept at most this many media ids and QoS entries.
inline constexpr size_t kMaxMediaIds = 4;
inline constexpr size_t kMaxQosEntries = 20;
// Flag bits.
inline constexpr uint64_t kFlagEndOfSpurt = 1u << 0;
inline constexpr uint64_t kFlagHasTime = 1u << 1;
inline constexpr uint64_t kFlagHasQos = 1u << 2;

// A parse or write failure: one message text.
struct DatagramError {
    std::string message;
};

class MediaIds {
public:
    MediaIds() = default;
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    uint16_t operator[](size_t i) const { return ids_[i]; }
    const uint16_t* begin() const { return ids_.data(); }
    const uint16_t* end() const { return ids_.data() + size_; }
    std::span<const uint16_t> span() const { return {ids_.data(), size_}; }
    // Returns false when full.
    bool push_back(uint16_t id) {
        if (size_ == kMaxMediaIds) return false;
        ids_[size_++] = id;
        return true;
    }

private:
    std::array<uint16_t, kMaxMediaIds> ids_{};
    size_t size_ = 0;
};

struct VoiceDatagram {
    MediaIds media_ids;
    uint32_t sequence_number = 0;
    uint32_t time_point = 0;
    bool is_end_of_spurt = false;
    // Whole multiples of 20 ms on the wire.
    std::optional<Duration> rtt_hint;
    std::optional<std::vector<double>> qos;
    vask::common::Bytes payload;

    // Writes one datagram into `buffer`; returns the number of bytes written. Counts are not checked (more
    // than 4 media ids or 20 QoS entries are written as given). Fails with "error while writing multi-byte
    // MessagePack value" when the buffer is too small, leaving what fitted in the buffer.
    static vask::common::Result<size_t, DatagramError> write(std::span<uint8_t> buffer,
                                                             std::span<const uint16_t> media_ids,
                                                             uint32_t sequence_number, uint32_t time_point,
                                                             bool is_end_of_spurt,
                                                             std::optional<Duration> time,
                                                             const std::vector<double>* qos,
                                                             std::span<const uint8_t> payload);

    // Parses and checks one datagram; the payload is copied.
    static vask::common::Result<VoiceDatagram, DatagramError> parse(std::span<const uint8_t> data);
};

}  // namespace uxo::audio
