// JitterPacket: one received voice packet as the jitter buffer keeps it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "uxo/audio/duration.h"
#include "vask/common/bytes.h"

namespace uxo::audio {

struct JitterPacket {
    std::optional<std::vector<double>> qos;  // absent for packets the decoder inserts
    Duration full_rtt_hint;                  // the datagram's time field + 50 ms, or 100 ms without one
    vask::common::Bytes payload;             // the Opus packet; copies share the bytes
    std::uint32_t sequence_number = 0;
    std::uint32_t time_point = 0;
    bool is_end_of_spurt = false;
};

}  // namespace uxo::audio
