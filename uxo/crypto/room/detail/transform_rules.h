// The per-method rules behind CipherTransforms, one direction each, and the re-encoding of a rewritten frame.
#pragma once

#include <optional>

#include "uxo/crypto/room/frame_view.h"
#include "uxo/crypto/room/room_crypto.h"
#include "vask/common/protocol/msgpack.h"

namespace uxo::crypto::detail {

// Run with the room's record once the cipher has handed it out (no lock held); each takes the room lock for
// the crypto step only.
TransformResult transform_incoming(RoomCrypto& room, const FrameView& frame);
TransformResult transform_outgoing(RoomCrypto& room, const FrameView& frame);

// The frame again with a new body: a request keeps its id, a notification stays one. Rejected when the frame
// cannot be written.
template <class Body>
TransformResult replace_body(const FrameView& frame, const Body& body) {
    const std::optional<std::uint32_t> id =
        frame.kind == FrameView::Request ? std::optional<std::uint32_t>(frame.id) : std::nullopt;
    auto encoded = vask::common::protocol::msgpack::encode_rpc(id, body);
    if (!encoded) return TransformResult::rejected();
    return TransformResult::replaced(std::move(*encoded));
}

}  // namespace uxo::crypto::detail
