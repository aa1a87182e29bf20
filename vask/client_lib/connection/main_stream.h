// The main stream of a connection and the two requests the client makes on it: "JoinRoom" (whose answer names
// the stream the server opens for the room, which the join then claims from the connection's incoming streams)
// and "RequestReconnectToken". Also the session record that the worker shares with every join task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "vask/client_lib/connection/command.h"
#include "vask/client_lib/connection/incoming_streams.h"
#include "vask/client_lib/connection/join_error.h"
#include "vask/client_lib/connection/replies.h"
#include "vask/client_lib/persistent_state.h"
#include "vask/common/net/quic/connection.h"
#include "vask/common/protocol/records.h"
#include "vask/common/rpc/async_rpc.h"

namespace vask::client_lib {

struct ConnectionShared;  // connection/shared.h

namespace quic = vask::common::quic;
namespace rpc = vask::common::rpc;

// What the worker sets up once per connection and shares with every join task.
struct ConnectionSession {
    quic::Connection connection;
    rpc::AsyncRpc main;  // the main stream: no handlers, so the server's requests get "method not implemented"
    std::shared_ptr<IncomingStreams> incoming;
    std::shared_ptr<ConnectionShared> shared;

    // The connection's Closed text once the worker has ended, else none.
    std::optional<std::string> closed_reason() const;
};

namespace main_stream {

// One "JoinRoom" request with the token and the state (position [x, y]); the answer read as JoinRoomResponse.
// A request that has no answer within `limit` fails with an I/O error of kind timed out.
asio::awaitable<vask::common::Result<vask::common::protocol::JoinRoomResponse, rpc::RpcError>> join_room(
    const rpc::AsyncRpc& main, const std::string& token, const PersistentState& state,
    rpc::RpcTimeout limit = std::nullopt);

// What a join makes of the answer to its "JoinRoom": the id of the room's stream to claim, or why the join fails
// (the server's refusal, an unreadable or a web answer, an id no server-opened bidirectional stream can have).
vask::common::Result<std::uint64_t, JoinError> judge_join_answer(
    const vask::common::Result<vask::common::protocol::JoinRoomResponse, rpc::RpcError>& answer);

// One "RequestReconnectToken" request for the peer; the answer read as the token text.
asio::awaitable<TokenResult> request_reconnect_token(const rpc::AsyncRpc& main, std::uint64_t peer_id,
                                                     rpc::RpcTimeout limit = std::nullopt);

}  // namespace main_stream

namespace worker {

// A join, as its own task: "JoinRoom" (bounded by the join limit), then the claim of the stream the answer names
// (bounded by the room-stream limit), then the room's RpcStream with its writer task; answers on the command's
// reply. A failure while the connection is ending carries the connection's Closed text.
asio::awaitable<void> handle_join_room(std::shared_ptr<const ConnectionSession> session,
                                       ConnectionCommand::JoinRoom command);

// The reconnect-token exchange, bounded by the token limit.
asio::awaitable<TokenResult> reconnect_token(std::shared_ptr<const ConnectionSession> session, std::uint64_t peer_id);

}  // namespace worker
}  // namespace vask::client_lib
