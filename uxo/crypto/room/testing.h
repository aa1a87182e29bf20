// A hook for tests of the room crypto record and of the layers above it; production code never calls it.
#pragma once

#include <cstdint>

#include "uxo/crypto/room/room_crypto.h"

namespace uxo::crypto {

// Reaches the rotation limits of a room's crypto record: a rotation after `items` sealed items or `bytes`
// sealed bytes instead of the production limits.
struct RoomCryptoTestAccess {
    static void set_rotation_limits(RoomCrypto& room, std::uint64_t items, std::uint64_t bytes) {
        room.with_lock([&](RoomCrypto::State& s) {
            s.rotation_items_ = items;
            s.rotation_bytes_ = bytes;
        });
    }
};

}  // namespace uxo::crypto
