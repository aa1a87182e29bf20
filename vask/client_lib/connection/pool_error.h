// PoolError: why a connection's worker ended. Its text becomes the connection's Closed status; its debug form
// goes into the worker's last log line.
#pragma once

#include <string>
#include <variant>

#include "vask/common/net/quic/connection.h"
#include "vask/common/session/setup_error.h"

namespace vask::client_lib {

class PoolError {
public:
    enum class Kind {
        Connect,         // setting up the connection or session failed: the SetupError's text
        QuicConnection,  // the running connection ended: the transport's text ("closed" when we closed it)
        PoolClosed,      // "connection pool was already closed": the pool was gone once the session was up
        MainStream,      // the server ended the main stream, or sent on it what cannot be read
    };

    static PoolError connect(vask::common::session::SetupError e) { return PoolError(Kind::Connect, std::move(e)); }
    static PoolError quic_connection(vask::common::quic::ConnectionError e) {
        return PoolError(Kind::QuicConnection, std::move(e));
    }
    static PoolError pool_closed() { return PoolError(Kind::PoolClosed, std::monostate{}); }
    // `what`: "main stream ended", or the reader's failure.
    static PoolError main_stream(std::string what) { return PoolError(Kind::MainStream, std::move(what)); }

    Kind kind() const { return kind_; }
    std::string text() const;
    std::string debug() const;  // Connect(<debug>), QuicConnection(<debug>), PoolClosed, MainStream("...")

private:
    using Payload = std::variant<std::monostate, vask::common::session::SetupError,
                                 vask::common::quic::ConnectionError, std::string>;
    PoolError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    Payload payload_;
};

}  // namespace vask::client_lib
