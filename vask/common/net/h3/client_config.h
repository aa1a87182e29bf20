// The QUIC client configuration of HTTP/3-style connections: application protocol "h3", every server
// certificate accepted, the transport's default limits except these:
// - the peer may hold at most two unidirectional streams open at a time;
// - the server opens one bidirectional stream per room it serves on the connection: it may hold 1024 at a time
//   (each gives its place back when it closes);
// - a connection that carries nothing is kept up by PINGs every 5 seconds, and a server that has gone is noticed
//   after 20 seconds without a packet from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "vask/common/net/quic/config.h"

namespace vask::common::h3 {

inline constexpr std::string_view alpn = "h3";
inline constexpr std::uint64_t max_rooms_per_connection = 1024;
inline constexpr std::chrono::milliseconds idle_timeout{20000};
inline constexpr std::chrono::milliseconds keep_alive_interval{5000};

// The process-wide configuration, built once on first use; any thread.
const quic::ClientConfig& client_config();
quic::ClientConfig build_client_config();

}  // namespace vask::common::h3
