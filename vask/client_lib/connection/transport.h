// The QUIC configuration the connection workers open their connections with: the process-wide HTTP/3 client
// configuration, unless a test has put other transport limits in its place (shorter time-outs, fewer streams).
#pragma once

#include <cstdint>
#include <optional>

#include "vask/common/net/quic/config.h"

namespace vask::client_lib::transport {

// The configuration for a connection opened now. Any thread.
vask::common::quic::ClientConfig client_config();

// How many rooms one connection serves at a time: the server opens one stream per room, and this many may be
// open at once.
std::uint64_t rooms_per_connection();

// For tests: connections opened from now on use these transport limits (nullopt: the usual ones). Any thread.
void set_for_test(std::optional<vask::common::quic::TransportConfig> limits);

}  // namespace vask::client_lib::transport
