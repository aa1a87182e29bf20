// The room task: keeps one room joined for the application. It registers the room's token with the pool, connects
// with a growing back-off until the server has accepted the join or the retry rule gives up, relays the room's
// RPCs both ways through the room's interception while joined, reconnects when the room's stream ends, and
// reports its status to the application as "RoomStatusChanged" notifications among the room's RPCs: Joining at
// the start and after every retried failure or lost stream, Joined before anything of a joined period, Closed
// with the final reason last.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "vask/client_lib/connect/connect.h"
#include "vask/client_lib/room/shared.h"
#include "vask/common/log_target.h"

namespace vask::client_lib {

// Why a joined period or the room ended; its text embeds the wrapped error's.
struct RoomError {
    enum class Kind { JoinFailed = 0, Abandoned = 1, StreamClosed = 2, ClosedByUser = 3, GatewayFailed = 4 };
    Kind kind = Kind::StreamClosed;
    std::string detail;  // JoinFailed, StreamClosed, GatewayFailed: the wrapped error's text

    std::string text() const;
};

namespace room {

inline constexpr std::string_view log_target = vask::common::log_target("vask_client_lib::room");

// Whether a failed connect is tried again: in the room's first connect loop only without any rejection and
// within three attempts; in later loops until the third rejection.
bool should_retry(const ConnectFailure& failure, bool first_loop);

asio::awaitable<void> run_room_task(RoomTaskInputs inputs);

}  // namespace room

using room::run_room_task;

}  // namespace vask::client_lib
