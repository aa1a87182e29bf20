// A snapshot of one QUIC connection's statistics.
#pragma once

#include <chrono>
#include <cstdint>

namespace vask::common::quic {

// Counters start at 0 and only grow.
struct ConnectionStats {
    std::chrono::nanoseconds rtt{0};          // smoothed round-trip time of the path (initial estimate at first)
    std::chrono::nanoseconds min_rtt{0};      // 0 before the first sample
    std::uint64_t cwnd = 0;                   // congestion window, bytes
    std::uint64_t congestion_events = 0;      // times the connection entered congestion recovery
    std::uint64_t sent_packets = 0;           // QUIC packets sent
    std::uint64_t lost_packets = 0;           // QUIC packets declared lost
    std::uint64_t udp_tx_datagrams = 0;       // UDP datagrams / bytes sent and received on the socket
    std::uint64_t udp_tx_bytes = 0;
    std::uint64_t udp_rx_datagrams = 0;
    std::uint64_t udp_rx_bytes = 0;
    std::uint64_t sent_datagrams = 0;      // unreliable datagrams put into packets (several may share one)
    std::uint64_t received_datagrams = 0;  // unreliable datagrams received
    std::uint64_t dropped_datagrams = 0;   // unreliable datagrams dropped unsent (queue full, or never fit the path)
};

}  // namespace vask::common::quic
