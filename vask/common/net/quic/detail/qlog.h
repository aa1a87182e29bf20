// What the transport reads from ngtcp2's qlog output. ngtcp2 0.12 has no counters of sent and lost packets, and
// it answers a peer's STOP_SENDING by itself without telling the application; both are visible only as qlog
// events, so the connection scans every qlog chunk for them.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace vask::common::quic::detail {

struct QlogEvents {
    std::uint64_t packets_sent = 0;  // "transport:packet_sent"
    std::uint64_t packets_lost = 0;  // "recovery:packet_lost"
    // (stream id, application error code) of every STOP_SENDING frame in a received packet.
    std::vector<std::pair<std::int64_t, std::uint64_t>> stop_sending;
};

// Scans one chunk of qlog text (one or more JSON events as ngtcp2 writes them).
QlogEvents scan_qlog(std::string_view text);

}  // namespace vask::common::quic::detail
