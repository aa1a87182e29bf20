// The connection worker: the task behind every Connection. It opens the QUIC connection (name resolution off the
// pool thread, one attempt per address), the control stream, the session and the main stream; starts the
// dispatcher of server-opened streams and the datagram task; then serves commands until the QUIC connection
// ends, the main stream ends, or no Connection is left. When it ends it sets the Closed status with the reason,
// closes its command queue and fails everything still waiting on the connection with that reason.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "vask/client_lib/connection/command.h"
#include "vask/common/async/queue.h"
#include "vask/common/log_target.h"

namespace vask::client_lib {
struct ConnectionShared;  // connection/shared.h
}  // namespace vask::client_lib

namespace vask::client_lib::worker {

// The log target of the worker and of the tasks it starts.
inline constexpr std::string_view log_target = vask::common::log_target("vask_client_lib::connection::worker");

// The session's version announced in the session request's path.
inline constexpr const char* session_version = "0.0.1";

// Spawned once by Connection::create; never awaited.
asio::awaitable<void> run(std::shared_ptr<ConnectionShared> shared,
                          vask::common::Receiver<ConnectionCommand> commands);

}  // namespace vask::client_lib::worker
