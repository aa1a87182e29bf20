// Peer tracking from room RPCs: which peers a room's Decryptor must forget, read from the room's received RPC
// frames. A "RoomStatusChanged" notification (the room's connection changed) forgets every peer; each "PeerLeft"
// update of a "RoomUpdated" forgets that peer. Everything else is ignored.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "uxo/crypto/decryption.h"
#include "vask/common/protocol/decoded_frame.h"

namespace uxo::crypto {

struct PeerEvent {
    enum class Kind : std::uint8_t {
        PeerLeft,  // forget peer_id
        Reset,     // forget every peer
    };
    Kind kind = Kind::Reset;
    std::uint64_t peer_id = 0;

    friend bool operator==(const PeerEvent&, const PeerEvent&) = default;
};

// The peer events of one RPC frame (a request or a notification), in the order they apply. A frame that cannot
// be read, a response, another method, or params that do not read as the method's body give none.
//   "RoomStatusChanged": params a map (its entries are skipped) or an empty array: one Reset.
//   "RoomUpdated": params a RoomUpdated body as the room protocol reads it: a PeerLeft for each peer that a
//   "PeerLeft" update names, in list order, unless a later update of the same frame brings the peer back (a
//   "PeerJoined" of it, or a "Joined" room that lists it); the other kinds of update are passed over.
// Containers nested 1024 deep or more (the params counting as the first level) make the params unreadable.
// `decoded`, when given, is the frame's watched body as it was decoded on the way in; it is used instead of
// decoding the params again.
std::vector<PeerEvent> read_peer_events(std::span<const std::uint8_t> frame,
                                        const vask::common::protocol::DecodedFrame* decoded = nullptr);

// Applies read_peer_events(frame, decoded) to the decryptor: PeerLeft removes the peer's entry, Reset clears
// them all.
void apply_room_rpc(Decryptor& decryptor, std::span<const std::uint8_t> frame,
                    const vask::common::protocol::DecodedFrame* decoded = nullptr);

}  // namespace uxo::crypto
