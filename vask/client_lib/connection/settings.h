// ConnectionSettings: how long a connection's worker waits for each thing the server could withhold, and the
// Connector that opens the QUIC connection (tests replace it). A wait that runs out fails the command or join
// waiting for it (the connection stays usable) or, during the set-up, the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "vask/common/net/quic/connect_error.h"
#include "vask/common/net/quic/connection.h"
#include "vask/common/result.h"

namespace vask::client_lib {

// Opens the QUIC connection for a worker (tests replace it); the worker bounds it with `connect_timeout`.
using Connector = std::function<asio::awaitable<
    vask::common::Result<vask::common::quic::Connection, vask::common::quic::ConnectError>>(std::string host,
                                                                                            std::uint16_t port)>;

// How long the worker waits for each thing the server could withhold. A wait that runs out fails the command or
// join waiting for it (the connection stays usable) or, during the set-up, the connection.
struct ConnectionSettings {
    std::chrono::milliseconds connect_timeout{10000};           // QUIC connection, name resolution included
    std::chrono::milliseconds session_timeout{10000};           // session request's answer and the main stream
    std::chrono::milliseconds join_timeout{20000};              // answer to "JoinRoom"
    std::chrono::milliseconds room_stream_timeout{10000};       // the room's stream, once "JoinRoom" named it
    std::chrono::milliseconds token_timeout{20000};             // answer to "RequestReconnectToken"
    std::chrono::milliseconds unclaimed_stream_timeout{20000};  // a server-opened stream that no join claims
    Connector connector;  // empty: resolve the host off the pool thread and race its addresses
};

}  // namespace vask::client_lib
