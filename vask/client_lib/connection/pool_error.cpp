/*
 * Renders a PoolError two ways: as text for the Closed status and as a debug form for logs. Each
 * form reads the payload alternative its kind's factory stores.
 */
#include "vask/client_lib/connection/pool_error.h"

#include "vask/common/text.h"

namespace vask::client_lib {

std::string PoolError::text() const {
    switch (kind_) {
        case Kind::Connect: return std::get<vask::common::session::SetupError>(payload_).text();
        case Kind::QuicConnection: return std::get<vask::common::quic::ConnectionError>(payload_).text();
        case Kind::PoolClosed: return "connection pool was already closed";
        case Kind::MainStream: return std::get<std::string>(payload_);
    }
    // Reached only for a kind value outside the enumerators; it gives an empty text.
    return {};
}

std::string PoolError::debug() const {
    switch (kind_) {
        case Kind::Connect: return "Connect(" + std::get<vask::common::session::SetupError>(payload_).debug() + ")";
        case Kind::QuicConnection:
            return "QuicConnection(" + std::get<vask::common::quic::ConnectionError>(payload_).debug() + ")";
        case Kind::PoolClosed: return "PoolClosed";
        case Kind::MainStream: return "MainStream(" + common::text::quoted(std::get<std::string>(payload_)) + ")";
    }
    // Likewise reached only for an out-of-range kind.
    return {};
}

}  // namespace vask::client_lib
