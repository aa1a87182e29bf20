// WeakRoomHandle: what the pool, the room's own task, credentials and the connections' media-source tables hold
// for a room (vask/client_lib/room_handle.h): it does not keep the room alive. Code that only holds one includes
// this; code that upgrades it includes the room handle too.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace vask::client_lib {

struct RoomShared;  // room/shared.h
class RoomHandle;   // room_handle.h

class WeakRoomHandle {
public:
    WeakRoomHandle() = default;
    WeakRoomHandle(std::weak_ptr<RoomShared> shared, std::uint64_t id) : shared_(std::move(shared)), id_(id) {}

    std::uint64_t id() const { return id_; }
    // A RoomHandle while the application still holds one.
    std::optional<RoomHandle> upgrade() const;
    // True only while the room still exists and its task has ended (its command queue is closed).
    bool is_closed() const;
    // Whether every RoomHandle of the room is gone.
    bool expired() const { return shared_.expired(); }

private:
    std::weak_ptr<RoomShared> shared_;
    std::uint64_t id_ = 0;
};

}  // namespace vask::client_lib
