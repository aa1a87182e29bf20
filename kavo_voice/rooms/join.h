// The join of a room on the caller's thread: the checks in their order (cipher reservation, gateway address,
// token form, room name), the hand-over to the pool thread, and the room's registration, which comes before
// the room task can report anything. Nothing here waits for the network.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kavo_voice/error.h"
#include "kavo_voice/rooms/room_record.h"
#include "uxo/crypto/room/cipher_state.h"
#include "vask/client_lib/pool/pool.h"
#include "vask/common/result.h"

namespace kavo_voice {

struct JoinArguments {
    std::string gateway;
    std::string token;
    std::optional<std::string> room_name;
    vask::common::BytesMut user_data;
    float x = 0.0f;
    float y = 0.0f;
    std::shared_ptr<uxo::crypto::CipherState> cipher;
};

// The room record, or why the join failed. A failed join leaves nothing: no registration, and a cipher
// reservation of its own undone (a cipher it never reserved is not touched).
vask::common::Result<RoomRecord, VoiceError> join_room(const vask::client_lib::ConnectionPool& pool,
                                                       const std::shared_ptr<routing::RoomRegistry>& registry,
                                                       JoinArguments arguments);

}  // namespace kavo_voice
