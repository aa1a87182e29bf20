// ConnectionCommand: what a Connection handle queues for its worker, in variant order: JoinRoom (answered with the
// room's RPC stream or a JoinError), GetReconnectToken (answered with the token text or the request's failure),
// Close. debug() is the form the worker logs: a token is shown only by its length.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "vask/client_lib/connection/join_error.h"
#include "vask/client_lib/connection/replies.h"
#include "vask/client_lib/persistent_state.h"
#include "vask/common/async/oneshot.h"
#include "vask/common/result.h"
#include "vask/common/rpc/async_rpc.h"
#include "vask/common/rpc/stream.h"

namespace vask::client_lib {

struct ConnectionCommand {
    // Join a room: "JoinRoom" on the main stream, then claim the stream the answer names. Answered on `result`
    // by the join's own task; a join dropped by an ending worker leaves `result` closed without a value.
    struct JoinRoom {
        std::string token;
        PersistentState state;
        vask::common::OneshotSender<JoinResult> result;
    };
    // Ask the server for a fresh room token for the peer ("RequestReconnectToken").
    struct GetReconnectToken {
        std::uint64_t peer_id = 0;
        vask::common::OneshotSender<TokenResult> result;
    };
    // Close the QUIC connection with code 0 and "bye".
    struct Close {};

    std::variant<JoinRoom, GetReconnectToken, Close> value;

    // The command's name and fields, as the worker logs it. The token is never shown, only its length.
    std::string debug() const;
};

}  // namespace vask::client_lib
