// Building the QUIC client configuration of HTTP/3-style connections.
#include "vask/common/net/h3/client_config.h"

namespace vask::common::h3 {

// Starts from the QUIC layer's base client configuration for the "h3" protocol and overrides four
// transport limits with this header's constants.
quic::ClientConfig build_client_config() {
    quic::ClientConfig config = quic::build_client_config({std::string(alpn)});
    config.transport.max_concurrent_uni_streams = 2;
    config.transport.max_concurrent_bidi_streams = max_rooms_per_connection;
    config.transport.max_idle_timeout = idle_timeout;
    config.transport.keep_alive_interval = keep_alive_interval;
    return config;
}

const quic::ClientConfig& client_config() {
    // A function-local static is initialized once, even under concurrent first calls, and every
    // later call returns that same object.
    static const quic::ClientConfig config = build_client_config();
    return config;
}

}  // namespace vask::common::h3
