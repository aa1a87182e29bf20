// The media-source table of a connection: which room, and which of its peers, the incoming voice datagrams of
// one media id go to. Rooms register their peers' media ids as they learn them; the datagram routing looks the
// ids of each datagram up under one taking of the lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "vask/client_lib/weak_room_handle.h"

namespace vask::client_lib {

class RoomHandle;  // vask/client_lib/room_handle.h

// Where datagrams of one media id go: the room that registered it and the peer that sends it.
struct MediaSource {
    WeakRoomHandle room;
    std::uint64_t peer_id = 0;
};

// The media-source table: media id -> MediaSource, hashed with a key of its own so that a server cannot pick
// ids that collide.
class MediaSources {
public:
    MediaSources();

    // Inserts or replaces the entry of `media_id`.
    void insert(std::uint16_t media_id, MediaSource source);
    // The room (upgraded) and peer of `media_id`; none when there is no entry or its room has gone.
    std::optional<std::pair<RoomHandle, std::uint64_t>> find(std::uint16_t media_id) const;
    // The same for several ids under one taking of the lock; `out` receives one entry per id, in order.
    void find_each(std::span<const std::uint16_t> media_ids,
                   std::span<std::optional<std::pair<RoomHandle, std::uint64_t>>> out) const;

private:
    struct Hash {
        std::uint64_t key = 0;
        std::size_t operator()(std::uint16_t id) const;
    };
    mutable std::mutex mutex_;
    std::unordered_map<std::uint16_t, MediaSource, Hash> map_;
};

}  // namespace vask::client_lib
