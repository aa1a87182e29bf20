// RoomCommand: what the room handles (vask/client_lib/room_handle.h) queue for the room task.
#pragma once

#include <variant>

#include "vask/common/bytes.h"

namespace vask::client_lib {

// The commands of a room's queue, in variant order: SendRpc (one complete RPC frame as the application built
// it), RefreshUserData (send the stored user data again, e.g. after the room's password changed), Close.
struct RoomCommand {
    struct SendRpc {
        common::Bytes frame;
    };
    struct RefreshUserData {};
    struct Close {};
    std::variant<SendRpc, RefreshUserData, Close> value;
};

}  // namespace vask::client_lib
