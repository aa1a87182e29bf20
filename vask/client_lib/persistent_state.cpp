#include "vask/client_lib/persistent_state.h"

#include <cstdio>

#include "vask/common/text.h"

namespace vask::client_lib {

namespace {

std::string float_text(float value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(value));
    std::string out = buf;
    if (out.find_first_of(".eEn") == std::string::npos) out += ".0";  // 1 -> 1.0, like the other debug forms
    return out;
}

}  // namespace

std::string PersistentState::debug() const {
    // The user data is the application's own and may be large: only its size is shown.
    return "PersistentState { room_id: " + common::text::quoted(room_id) + ", user_data: <" +
           std::to_string(user_data.size()) + " bytes>, position: Position { x: " + float_text(x) +
           ", y: " + float_text(y) + " } }";
}

}  // namespace vask::client_lib
