// RoomState: a joined room's state as the bindings see it, kept current from the room's RPCs: Joining (at the
// join, and whenever the room client reports joining again), Joined (the server reported the join), Closed (the
// room client reported the room closed; not final, a new attempt may follow).
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace kavo_voice::routing {

struct RoomJoining {
    friend bool operator==(const RoomJoining&, const RoomJoining&) = default;
};

struct RoomJoined {
    std::string room_id;
    std::string customer;
    std::vector<std::uint16_t> media_ids;
    std::uint64_t own_peer_id = 0;
    friend bool operator==(const RoomJoined&, const RoomJoined&) = default;
};

struct RoomClosed {
    std::string reason;  // the report's message, or "room closed"
    friend bool operator==(const RoomClosed&, const RoomClosed&) = default;
};

using RoomState = std::variant<RoomJoining, RoomJoined, RoomClosed>;

}  // namespace kavo_voice::routing
