// One connect attempt of a room: straight to the media server that the room's token names, or first to the
// gateway for a server token; then a Connection from the pool and the room's join on it. The attempt returns
// the joined connection with the room's stream, or a failure whose message and counters the room task uses to
// decide whether to try again.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "vask/client_lib/connect/gateway.h"
#include "vask/client_lib/connection_key.h"
#include "vask/client_lib/credentials.h"
#include "vask/client_lib/persistent_state.h"
#include "vask/client_lib/pool_context.h"
#include "vask/common/log_target.h"
#include "vask/common/result.h"

namespace vask::client_lib {

class Connection;       // connection/handle.h
struct ConnectSuccess;  // connect/connect_success.h

// What the room task keeps across its connect attempts and lends to each one.
struct ConnectState {
    PersistentState state;  // the join state as last prepared by the room task
    WeakPoolContext pool;
    std::shared_ptr<Credentials> credentials;
    std::optional<common::url::Url> gateway;
    std::chrono::milliseconds gateway_limit = gateway::request_limit;
    std::uint64_t attempts = 0;         // connect calls since the last successful join
    std::uint64_t direct_attempts = 0;  // direct server attempts with the current token
    std::uint64_t rejections = 0;       // failures that count as rejections since the last successful join
};

struct ConnectFailure {
    std::string message;
    std::uint64_t attempts = 0;
    std::uint64_t rejections = 0;  // after this failure was counted
};

namespace connect {

inline constexpr std::string_view log_target = vask::common::log_target("vask_client_lib::connect");

asio::awaitable<common::Result<ConnectSuccess, ConnectFailure>> connect(ConnectState& state);

// The direct server target for the current credential; none when the gateway must be asked first.
std::optional<ConnectionKey> server_address(const ConnectState& state);
// The gateway URL when the current token may be used there.
std::optional<common::url::Url> gateway_url(const ConnectState& state);

// One gateway exchange with the current credential; on success the slot holds the server token.
asio::awaitable<common::Result<void, GatewayError>> refresh_from_gateway(
    Credentials& credentials, common::url::Url url, std::chrono::milliseconds limit = gateway::request_limit);

// Asks the pool for the Connection of the key; none when the pool is gone or closed.
asio::awaitable<std::optional<Connection>> get_connection(const WeakPoolContext& pool, ConnectionKey key);

}  // namespace connect
}  // namespace vask::client_lib
