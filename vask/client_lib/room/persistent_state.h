// PersistentState: what a room sends again on every (re)join: its room id, the user data and the position that
// the application last sent. The room task keeps it current from the application's own "UpdatePeer" and
// "SetPeerPosition" frames.
#pragma once

#include <string>

#include "vask/common/bytes.h"

namespace vask::client_lib {

struct PersistentState {
    // The x and y of the application's last "SetPeerPosition" (a third coordinate is not kept).
    struct Position {
        float x = 0;
        float y = 0;
        friend bool operator==(const Position&, const Position&) = default;
    };

    std::string room_id;
    common::Bytes user_data;  // the plain user data, before the room's filter rewrites it
    Position position;

    // "PersistentState { room_id: \"..\", user_data: <N bytes>, position: Position { x: .., y: .. } }". The user
    // data is application content (sealed by a cipher before it leaves), so only its length is shown.
    std::string debug() const;

    friend bool operator==(const PersistentState&, const PersistentState&) = default;
};

}  // namespace vask::client_lib
