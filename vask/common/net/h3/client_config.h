// The QUIC client configuration of HTTP/3-style connections: application protocol "h3", every server
// certificate accepted, the transport's default limits except that the peer may hold at most two unidirectional
// streams open at a time.
#pragma once

#include <string_view>

#include "vask/common/net/quic/config.h"

namespace vask::common::h3 {

inline constexpr std::string_view alpn = "h3";

// The process-wide configuration, built once on first use; any thread.
const quic::ClientConfig& client_config();
quic::ClientConfig build_client_config();

}  // namespace vask::common::h3
