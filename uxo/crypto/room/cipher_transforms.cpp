#include "uxo/crypto/room/cipher_transforms.h"

#include "uxo/crypto/room/detail/transform_rules.h"

namespace uxo::crypto {

CipherTransforms::CipherTransforms(std::shared_ptr<CipherState> cipher, std::uint64_t room_ref)
    : cipher_(std::move(cipher)), room_ref_(room_ref) {}

std::shared_ptr<RoomCrypto> CipherTransforms::room_crypto() const {
    // The cipher lock is held only for this look-up; the rules take the room lock after it is released.
    auto room = cipher_->room_crypto_for_frame(room_ref_);
    return room ? std::move(*room) : nullptr;
}

TransformResult CipherTransforms::incoming(const FrameView& frame) const {
    if (frame.kind > FrameView::Request) return TransformResult::unchanged();
    auto room = room_crypto();
    if (!room) return TransformResult::rejected();
    return detail::transform_incoming(*room, frame);
}

TransformResult CipherTransforms::outgoing(const FrameView& frame) const {
    if (frame.kind > FrameView::Request) return TransformResult::unchanged();
    auto room = room_crypto();
    if (!room) return TransformResult::rejected();
    return detail::transform_outgoing(*room, frame);
}

}  // namespace uxo::crypto
