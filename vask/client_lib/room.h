// PLACEHOLDER until the room's own header lands (it belongs to the rooms' side of the room client and replaces
// this file whole). It holds only the surface the connection code uses: a room's strong handle with its id, and
// the weak handle that the media-source table keeps.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace vask::client_lib {

struct RoomShared {
    std::uint64_t id = 0;
};

class WeakRoomHandle;

class RoomHandle {
public:
    explicit RoomHandle(std::shared_ptr<RoomShared> shared) : shared_(std::move(shared)) {}
    std::uint64_t id() const { return shared_->id; }
    WeakRoomHandle downgrade() const;
    const std::shared_ptr<RoomShared>& shared() const { return shared_; }
    friend bool operator==(const RoomHandle& a, const RoomHandle& b) { return a.shared_ == b.shared_; }

private:
    std::shared_ptr<RoomShared> shared_;
};

class WeakRoomHandle {
public:
    WeakRoomHandle() = default;
    WeakRoomHandle(std::weak_ptr<RoomShared> shared, std::uint64_t id) : shared_(std::move(shared)), id_(id) {}
    std::optional<RoomHandle> upgrade() const {
        auto strong = shared_.lock();
        if (!strong) return std::nullopt;
        return RoomHandle(std::move(strong));
    }
    std::uint64_t id() const { return id_; }

private:
    std::weak_ptr<RoomShared> shared_;
    std::uint64_t id_ = 0;
};

inline WeakRoomHandle RoomHandle::downgrade() const { return WeakRoomHandle(shared_, shared_->id); }

}  // namespace vask::client_lib
