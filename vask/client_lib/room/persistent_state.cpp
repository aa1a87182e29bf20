// The debug form of PersistentState.
#include "vask/client_lib/room/persistent_state.h"

#include "vask/common/found.h"

namespace vask::client_lib {

std::string PersistentState::debug() const {
    namespace found = common::found;
    // The room id goes through found::string and each coordinate through found::floating. The user
    // data shows only its size, e.g. 12 bytes gives "<12 bytes>".
    return "PersistentState { room_id: " + found::string(room_id) + ", user_data: <" +
           std::to_string(user_data.size()) + " bytes>, position: Position { x: " + found::floating(position.x) +
           ", y: " + found::floating(position.y) + " } }";
}

}  // namespace vask::client_lib
