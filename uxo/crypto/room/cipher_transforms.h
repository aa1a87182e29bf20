// CipherTransforms: the cipher's rewriting of one room's RPC traffic. Incoming frames (room to application)
// have the peers' messages and user data opened; outgoing frames (application to room) have the client's
// messages and own user data sealed, and the outgoing "UpdatePeer" carries out a pending key rotation. Both run
// on the room's networking thread, one frame at a time.
//
//   incoming "MessageReceived"  `message` opened for `sender_peer_id`; fails: Rejected
//   incoming "RoomUpdated"      `user_data` of every peer of a Joined room and of every PeerJoined opened;
//                               a peer whose user data does not open gets empty user data; no such peer:
//                               Unchanged
//   incoming "PeerUpdated"      `user_data` of a UserDataChanged opened; fails: Rejected; other kinds Unchanged
//   outgoing "SendMessage"      `message` sealed, `target_peer_ids` kept
//   outgoing "UpdatePeer"       pending rotation carried out, then `user_data` sealed with the own salt
//
// Responses pass Unchanged, and so do other methods. A rewritten frame keeps its kind (a request keeps its id)
// and gets the body re-encoded in the room protocol's map form. A body that does not decode, a seal that fails,
// and a cipher that belongs to another room give Rejected. Nothing is logged.
#pragma once

#include <cstdint>
#include <memory>

#include "uxo/crypto/room/cipher_state.h"
#include "uxo/crypto/room/frame_view.h"

namespace uxo::crypto {

class CipherTransforms {
public:
    // For the room `room_ref` that a join with this cipher is making (the reservation lets the room's first
    // frame bind the cipher).
    CipherTransforms(std::shared_ptr<CipherState> cipher, std::uint64_t room_ref);

    TransformResult incoming(const FrameView& frame) const;
    TransformResult outgoing(const FrameView& frame) const;

    std::uint64_t room_ref() const { return room_ref_; }
    const std::shared_ptr<CipherState>& cipher() const { return cipher_; }

private:
    // The room's crypto record; none when the cipher refuses this room.
    std::shared_ptr<RoomCrypto> room_crypto() const;

    std::shared_ptr<CipherState> cipher_;
    std::uint64_t room_ref_;
};

}  // namespace uxo::crypto
