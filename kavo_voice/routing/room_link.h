// RoomLink: what a room's crypto record may ask of the joined room (send the own user data again, put a frame
// into the room's RPC queue), made by the join for a room with a cipher. The room object owns it; the crypto
// record holds it weakly, so both requests stop when the room object is released.
#pragma once

#include "kavo_voice/routing/datagram_record.h"
#include "uxo/crypto/room/room_link.h"
#include "vask/client_lib/room_handle.h"

namespace kavo_voice::routing {

class RoomLink final : public uxo::crypto::RoomLink {
public:
    RoomLink(vask::client_lib::RoomHandle handle, RpcInbox::Sender rpcs)
        : handle_(std::move(handle)), rpcs_(std::move(rpcs)) {}

    // Both are queue operations that never wait: they run with the cipher's locks held.
    void refresh_user_data() override { handle_.refresh_user_data(); }
    void push_rpc(vask::common::Bytes frame) override { rpcs_.send(std::move(frame)); }

private:
    vask::client_lib::RoomHandle handle_;
    RpcInbox::Sender rpcs_;
};

}  // namespace kavo_voice::routing
