#include "vask/client_lib/persistent_state.h"

#include <cstdio>

namespace vask::client_lib {

namespace {

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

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
    return "PersistentState { room_id: " + quoted(room_id) + ", user_data: <" + std::to_string(user_data.size()) +
           " bytes>, position: Position { x: " + float_text(x) + ", y: " + float_text(y) + " } }";
}

}  // namespace vask::client_lib
