// PersistentState: what a room sends again on every (re)join: its room id, the user data the application last
// sent and its last position in the plane. The room keeps it current; a connection's join copies it into the
// "JoinRoom" request.
#pragma once

#include <string>

#include "vask/common/bytes.h"

namespace vask::client_lib {

struct PersistentState {
    std::string room_id;
    vask::common::BytesMut user_data;
    float x = 0;
    float y = 0;

    // "PersistentState { room_id: "r", user_data: [1, 2], position: Position { x: 1.0, y: 2.0 } }".
    std::string debug() const;

    friend bool operator==(const PersistentState&, const PersistentState&) = default;
};

}  // namespace vask::client_lib
