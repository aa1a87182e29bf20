/*
 * Holds a process-wide optional override of the QUIC transport limits behind one mutex. The
 * override is applied over the HTTP/3 client configuration each time that configuration is read.
 */
#include "vask/client_lib/connection/transport.h"

#include <mutex>

#include "vask/common/net/h3/client_config.h"

namespace vask::client_lib::transport {

namespace {

std::mutex mutex;
std::optional<vask::common::quic::TransportConfig> test_limits;

}  // namespace

vask::common::quic::ClientConfig client_config() {
    vask::common::quic::ClientConfig config = vask::common::h3::client_config();
    std::lock_guard lock(mutex);
    // Only the transport part is replaced; the rest of the HTTP/3 configuration stays as built.
    if (test_limits) config.transport = *test_limits;
    return config;
}

std::uint64_t rooms_per_connection() {
    std::lock_guard lock(mutex);
    // Reads the bidirectional stream limit from the override when one is set, else from a freshly
    // built HTTP/3 configuration.
    return test_limits ? test_limits->max_concurrent_bidi_streams
                       : vask::common::h3::client_config().transport.max_concurrent_bidi_streams;
}

void set_for_test(std::optional<vask::common::quic::TransportConfig> limits) {
    std::lock_guard lock(mutex);
    test_limits = std::move(limits);
}

}  // namespace vask::client_lib::transport
