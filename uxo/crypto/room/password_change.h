// A password change applied to a bound room's crypto record, and the "PeerUpdated" notification by which the
// application learns the user data of each peer that the new password opens.
#pragma once

#include <cstdint>
#include <span>

#include "uxo/crypto/keys.h"
#include "uxo/crypto/room/room_crypto.h"
#include "vask/common/bytes.h"
#include "vask/common/result.h"
#include "vask/common/msgpack/decode_error.h"

namespace uxo::crypto {

// [2, "PeerUpdated", {"peer_id": peer, "kind": "UserDataChanged", "user_data": bin}]; fails only when the buffer
// cannot grow.
vask::common::Result<vask::common::Bytes, vask::common::msgpack::RpcDecodeError> write_peer_updated_frame(
    std::uint64_t peer, std::span<const std::uint8_t> user_data);

// Reports a peer's opened user data to the room's RPC queue as that notification; dropped when the room is
// gone or the frame cannot be written.
void push_peer_user_data(RoomLink* room, std::uint64_t peer, std::span<const std::uint8_t> user_data);

// With the room lock held (and the cipher lock before it), in this order: a fresh own Encryptor for the key
// (the rotation mark is left as it is); the Decryptor judges its peers again under the key, reporting each
// peer that now opens; the key is kept for key rotation; the room is asked to send its user data again.
void change_room_password(RoomCrypto::State& room, const MasterKey& master_key);

}  // namespace uxo::crypto
