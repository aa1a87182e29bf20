// RoomLink: what a room's crypto record may ask of the room it belongs to, without knowing the room client. The
// owner of the joined room implements it and hands a weak reference to RoomCrypto::attach_link; once the room
// object is released the reference dies and both requests are skipped.
#pragma once

#include "vask/common/bytes.h"

namespace uxo::crypto {

class RoomLink {
public:
    virtual ~RoomLink() = default;

    // Makes the room send its stored user data again as "UpdatePeer" through its outgoing filter. Must not block
    // or wait for another thread: it is called with the cipher's locks held. Dropped silently when the room has
    // ended.
    virtual void refresh_user_data() = 0;

    // Puts one RPC frame straight into the queue the application reads the room's RPCs from, past the filter
    // and the room client. Must not block; dropped silently when the queue is closed.
    virtual void push_rpc(vask::common::Bytes frame) = 0;
};

}  // namespace uxo::crypto
