// RoomHandle: what the application holds for one room it joined. A room lives as long as the application holds a
// RoomHandle; releasing the last one closes the room. The handle never talks to the server: it queues
// RoomCommands (room/command.h) for the room task and sends voice datagrams straight through the room's current
// connection. What the pool, the room's own task and the connections' media-source tables hold is the
// WeakRoomHandle (weak_room_handle.h).
// The handles are the room client's shared vocabulary (connections route datagrams to them, credentials and pool
// commands name them); their operations reach the room's record and are defined beside it, in room/shared.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vask/client_lib/persistent_state.h"
#include "vask/client_lib/weak_room_handle.h"
#include "vask/common/bytes.h"
#include "vask/common/net/quic/stats.h"
#include "vask/common/url/url.h"

namespace vask::client_lib {

struct RoomShared;  // room/shared.h

class RoomHandle {
public:
    explicit RoomHandle(std::shared_ptr<RoomShared> shared) : shared_(std::move(shared)) {}

    // The room reference: unique in the process (taken from the process-wide id counter), never 0 or 1.
    std::uint64_t id() const;
    // The room's name as the token or the application chose it.
    const std::string& room_id() const;
    // The gateway URL given at join time, if any.
    const std::optional<common::url::Url>& gateway() const;

    // Queue one command for the room task; each is dropped silently once the room task has ended.
    void send_rpc(common::Bytes frame) const;
    void refresh_user_data() const;
    void close() const;

    // Sends one voice datagram through the room's current connection at once, on the caller's thread. Without a
    // current connection (not joined yet, reconnecting, closed) it is dropped; send errors are ignored.
    void send_datagram(common::Bytes datagram) const;
    // The QUIC statistics of the room's current connection, or none without one.
    std::optional<common::quic::ConnectionStats> stats() const;
    // The state the room sends on its next (re)join, as the application last set it.
    PersistentState state() const;

    WeakRoomHandle downgrade() const;
    RoomShared& shared() const { return *shared_; }

    friend bool operator==(const RoomHandle& a, const RoomHandle& b) { return a.shared_ == b.shared_; }

private:
    std::shared_ptr<RoomShared> shared_;
};

}  // namespace vask::client_lib
