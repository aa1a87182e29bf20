#include "vask/client_lib/connection/command.h"

namespace vask::client_lib {

std::string ConnectionCommand::debug() const {
    if (const auto* join = std::get_if<JoinRoom>(&value)) {
        // The token is a credential: only its size is shown.
        return "JoinRoom { token: <" + std::to_string(join->token.size()) + " bytes>, state: " + join->state.debug() +
               ", result: Sender { .. } }";
    }
    if (const auto* token = std::get_if<GetReconnectToken>(&value)) {
        return "GetReconnectToken { peer_id: " + std::to_string(token->peer_id) + ", result: Sender { .. } }";
    }
    return "Close";
}

}  // namespace vask::client_lib
