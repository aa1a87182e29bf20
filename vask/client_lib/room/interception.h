// A room's RPC interception: every frame between the application and the room's stream passes the room's filter
// and, by method name, a few handlers of the room client's own. The handlers keep what a rejoin must send again
// (the PersistentState's user data and position, from the application's "UpdatePeer" and "SetPeerPosition") and
// what voice routing needs (the room's current connection and own peer id, and the connection's media sources,
// from the server's "RoomUpdated" and "PeerUpdated"). They always see the plain frame: incoming after the filter,
// outgoing before it. One Interceptor lives for one joined period.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vask/client_lib/connection/handle.h"
#include "vask/client_lib/room/filter.h"
#include "vask/client_lib/room/shared.h"
#include "vask/common/bytes.h"
#include "vask/common/log_target.h"
#include "vask/common/result.h"

namespace vask::client_lib {

// What the handlers work on: the cells lent by the room task, the period's connection, the room.
struct InterceptContext {
    StateCell* state = nullptr;
    Connection connection;
    WeakRoomHandle room;
    CurrentConnectionCell* connection_cell = nullptr;
    // The media ids this period registered for each peer, so that they go when the peer leaves.
    std::unordered_map<std::uint64_t, std::vector<std::uint16_t>> peer_medias;
};

class Interceptor {
public:
    using Handler = void (*)(InterceptContext&, std::span<const std::uint8_t> params);
    using FrameResult = common::Result<std::optional<common::Bytes>, common::msgpack::RpcDecodeError>;

    // With the four handlers registered: outgoing "SetPeerPosition" and "UpdatePeer", incoming "RoomUpdated" and
    // "PeerUpdated".
    Interceptor(std::shared_ptr<RoomFilter> filter, InterceptContext context);

    // A frame from the room's stream: the frame to deliver (itself or the filter's replacement), none when the
    // filter dropped it, or why it is not a readable RPC frame. The watched body of a call ("RoomUpdated") is
    // decoded here once, shown to the filter and the handlers, and given to `decoded` (when asked) to travel on
    // with the frame; for other frames `decoded` is left null.
    FrameResult incoming(common::Bytes frame, std::shared_ptr<const common::protocol::DecodedFrame>* decoded = nullptr);
    // A frame to send: the frame (itself or the filter's replacement, which is not checked), none when the
    // filter dropped it, or why it is not a readable RPC frame.
    FrameResult outgoing(common::Bytes frame);

    InterceptContext& context() { return context_; }

private:
    std::unordered_map<std::string, Handler> outgoing_handlers_;
    std::unordered_map<std::string, Handler> incoming_handlers_;
    InterceptContext context_;
    std::shared_ptr<RoomFilter> filter_;
};

namespace room {

inline constexpr std::string_view intercept_log_target = vask::common::log_target("vask_common::rpc::passthrough");

// The state to send in the next join request, with the user data passed through the filter's outgoing side as
// the "UpdatePeer" notification [bin]; the stored state itself is not changed. Errors: "user dropped join_room"
// (the filter dropped it), "filter substantially changed request; " and the reason (the replacement is no
// readable "UpdatePeer" frame).
common::Result<PersistentState, std::string> update_peer(const PersistentState& state, RoomFilter& filter);

void on_set_peer_position(InterceptContext& context, std::span<const std::uint8_t> params);
void on_update_peer(InterceptContext& context, std::span<const std::uint8_t> params);
void on_room_updated(InterceptContext& context, std::span<const std::uint8_t> params);
// The same with the body already decoded (none: it did not decode).
void on_room_updated(InterceptContext& context, const std::optional<common::protocol::RoomUpdated>& body);
void on_peer_updated(InterceptContext& context, std::span<const std::uint8_t> params);

}  // namespace room
}  // namespace vask::client_lib
