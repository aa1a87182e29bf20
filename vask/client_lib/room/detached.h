// room::make_detached: a room handle whose record has no task, for tests and tools that need a handle (routing,
// datagram fan-out) without joining a room: its commands are dropped and it never has a connection. Defined
// beside the room's record, in room/shared.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "vask/client_lib/room_handle.h"

namespace vask::client_lib::room {

RoomHandle make_detached(std::uint64_t id, std::string room_id = {});

}  // namespace vask::client_lib::room
