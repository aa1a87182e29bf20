/*
 * Applies a new master key to a room's crypto record and tells the application about each peer
 * whose user data the new key opens. The Decryptor's re-check calls back once per such peer, and
 * each callback writes one PeerUpdated notification and pushes it to the room's RPC queue.
 */
#include "uxo/crypto/room/password_change.h"

#include <new>
#include <stdexcept>

#include "vask/common/protocol/bodies.h"
#include "vask/common/protocol/msgpack.h"

namespace uxo::crypto {

namespace proto = vask::common::protocol;

vask::common::Result<vask::common::Bytes, vask::common::rpc::RpcDecodeError> write_peer_updated_frame(
    std::uint64_t peer, std::span<const std::uint8_t> user_data) {
    proto::PeerUpdated body;
    try {
        body.peer_id = peer;
        // Copying the user data can fail to allocate; that failure is returned as a write error,
        // so no exception escapes while the room lock is held.
        body.update.value = proto::PeerUpdate::UserDataChanged{vask::common::BytesMut(user_data.begin(), user_data.end())};
    } catch (const std::bad_alloc&) {
        return vask::common::fail(proto::msgpack::write_error());
    }
    return proto::msgpack::encode_rpc(std::nullopt, body);
}

void push_peer_user_data(RoomLink* room, std::uint64_t peer, std::span<const std::uint8_t> user_data) {
    if (room == nullptr) return;
    auto frame = write_peer_updated_frame(peer, user_data);
    if (!frame) return;
    room->push_rpc(std::move(*frame));
}

void change_room_password(RoomCrypto::State& room, const MasterKey& master_key) {
    // A failing random source leaves the Encryptor refusing to seal until its next new salt; nothing to report.
    (void)room.encryptor.set_master_key(master_key);
    // The link is locked once, so the callback and the final refresh see the same room, or none.
    const auto link = room.live_link();
    room.decryptor.set_master_key(master_key, [&](std::uint64_t peer, std::span<const std::uint8_t> user_data) {
        push_peer_user_data(link.get(), peer, user_data);
    });
    room.master_key = master_key;
    if (link) link->refresh_user_data();
}

}  // namespace uxo::crypto
