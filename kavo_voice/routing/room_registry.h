// RoomRegistry: the rooms of one connection pool as the bindings see them, by room reference: each room's state
// cell, its datagram and RPC queues, and its room crypto when it was joined with a cipher. The pool thread routes
// every incoming event of the pool's rooms through it; the Python side registers and unregisters rooms and
// reads their state.
//
// Routing, on the pool thread (never with the interpreter lock):
//   datagram  opened with the room's crypto (once for all copies of one datagram), queued; one that does not
//             open is dropped
//   RPC       peer tracking (notifications, rooms with a cipher), then the state: "RoomStatusChanged" Joining
//             or Closed, the first Joined update of a "RoomUpdated" (notification or request); then the frame
//             is queued unchanged, whatever it is
// Events for a room that is not registered are dropped. Nothing here logs.
//
// Locks: the registry lock alone, then either a room's crypto lock or its state cell's (never both); the queues'
// locks last. A datagram takes the registry lock only to find its room (the room's crypto and queue are taken
// along), and is opened and queued after it is released, so one room's decryption never holds up the others.
// Nothing waits for the interpreter lock while holding any of them.
//
// "Joined" has one source: the first Joined update of a "RoomUpdated", read from the body the room client's
// interception decoded (the event carries it). The task's own "RoomStatusChanged" Joined report is queued for the
// application like every frame, and changes no state.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "kavo_voice/routing/datagram_record.h"
#include "kavo_voice/routing/room_state.h"
#include "uxo/crypto/room/room_crypto.h"
#include "vask/common/async/watch.h"
#include "vask/common/bytes.h"
#include "vask/common/protocol/decoded_frame.h"
#include "vask/common/voice/datagram_header.h"

namespace kavo_voice::routing {

class RoomRegistry {
public:
    struct Entry {
        vask::common::WatchSender<RoomState> state{RoomJoining{}};
        DatagramInbox::Sender datagrams;
        RpcInbox::Sender rpcs;
        std::shared_ptr<uxo::crypto::RoomCrypto> crypto;  // rooms joined with a cipher
    };

    RoomRegistry() = default;
    RoomRegistry(const RoomRegistry&) = delete;
    RoomRegistry& operator=(const RoomRegistry&) = delete;

    // A new entry replaces an earlier one under the same reference.
    void register_room(std::uint64_t room_ref, Entry entry);
    // Removes the entry: its state cell closes (waiting joins end) and its queues end once read.
    void unregister(std::uint64_t room_ref);

    // A reader of the room's state cell; none when the room is not registered.
    std::optional<vask::common::WatchReceiver<RoomState>> subscribe_state(std::uint64_t room_ref);
    // The Joined details while the room is joined.
    std::optional<RoomJoined> joined_info(std::uint64_t room_ref);

    // Publishes Closed with the reason while the room is still Joining (no report came): a room whose task can
    // never start.
    void close_unstarted(std::uint64_t room_ref, std::string reason);

    // The pool thread's routing of one event. `decoded` is the frame's watched body as the room client decoded
    // it (null: decoded here when needed); `header` is the datagram's header as the routing split it (null: split
    // here when needed).
    void route_rpc(std::uint64_t room_ref, const vask::common::Bytes& frame,
                   const vask::common::protocol::DecodedFrame* decoded = nullptr);
    void route_datagram(std::uint64_t room_ref, std::uint16_t media_id, std::uint64_t peer_id,
                        const vask::common::Bytes& data, const vask::common::voice::DatagramHeader* header = nullptr);

    std::size_t size();

private:
    std::mutex mutex_;
    std::unordered_map<std::uint64_t, Entry> entries_;
};

}  // namespace kavo_voice::routing
