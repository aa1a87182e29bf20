// The client configuration the transport tests connect with: ALPN "h3" (the test server's), every certificate
// accepted, and at most two server unidirectional streams at a time, as the HTTP/3 client has it.
#pragma once

#include "vask/common/net/quic/config.h"

namespace kavo_test {

inline vask::common::quic::ClientConfig client_config() {
    auto config = vask::common::quic::build_client_config({"h3"});
    config.transport.max_concurrent_uni_streams = 2;
    return config;
}

}  // namespace kavo_test
