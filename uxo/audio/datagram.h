// Voice datagram: one Opus packet of one media stream with its sequence number and media clock, sent as one
// unreliable QUIC datagram of the room's session. Layout: the header of the voice datagram codec (a QUIC varint
// session id, always 0, then a MessagePack array whose first elements are kind = 1 and the media ids), then the
// array's other elements: sequence number, time point, flags, (time field), (qos), payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "uxo/audio/duration.h"
#include "vask/common/bytes.h"
#include "vask/common/result.h"
#include "vask/common/voice/datagram_header.h"

namespace uxo::audio {

using vask::common::voice::DatagramError;
using vask::common::voice::MediaIds;

// Receivers accept at most this many media ids and QoS entries.
inline constexpr std::size_t kMaxMediaIds = vask::common::voice::max_media_ids;
inline constexpr std::size_t kMaxQosEntries = 20;
// The kind of a voice datagram.
inline constexpr std::uint8_t kVoiceKind = 1;
// Flag bits.
inline constexpr std::uint64_t kFlagEndOfSpurt = 1u << 0;
inline constexpr std::uint64_t kFlagHasTime = 1u << 1;
inline constexpr std::uint64_t kFlagHasQos = 1u << 2;

struct VoiceDatagram {
    MediaIds media_ids;
    std::uint32_t sequence_number = 0;
    std::uint32_t time_point = 0;
    bool is_end_of_spurt = false;
    // Whole multiples of 20 ms on the wire.
    std::optional<Duration> rtt_hint;
    std::optional<std::vector<double>> qos;
    vask::common::Bytes payload;

    // Writes one datagram into `buffer`; returns the number of bytes written. Counts are not checked (more
    // than 4 media ids or 20 QoS entries are written as given). Fails with "error while writing multi-byte
    // MessagePack value" when the buffer is too small, leaving what fitted in the buffer.
    static vask::common::Result<std::size_t, DatagramError> write(std::span<std::uint8_t> buffer,
                                                                  std::span<const std::uint16_t> media_ids,
                                                                  std::uint32_t sequence_number,
                                                                  std::uint32_t time_point, bool is_end_of_spurt,
                                                                  std::optional<Duration> time,
                                                                  const std::vector<double>* qos,
                                                                  std::span<const std::uint8_t> payload);

    // Parses and checks one datagram; the payload is copied.
    static vask::common::Result<VoiceDatagram, DatagramError> parse(std::span<const std::uint8_t> data);
    // The same; the payload is a view into the datagram's buffer, not a copy.
    static vask::common::Result<VoiceDatagram, DatagramError> parse(const vask::common::Bytes& data);
};

}  // namespace uxo::audio
