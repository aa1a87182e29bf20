// What the cipher does to frames for the room: seals the client's messages and own user data, and carries out
// a pending key rotation before the user data that announces the new salt.
#include "uxo/crypto/room/detail/transform_rules.h"
#include "vask/common/protocol/bodies.h"

namespace uxo::crypto::detail {

namespace proto = vask::common::protocol;
using vask::common::BytesMut;
using vask::common::fail;

namespace {

// Runs one sealing operation into a buffer of the input length plus `overhead`, then the rotation check.
template <class Seal>
CryptoResult<BytesMut> seal_into(RoomCrypto::State& s, std::span<const std::uint8_t> input, std::size_t overhead,
                                 Seal&& seal) {
    BytesMut out(input.size() + overhead);
    CryptoResult<std::size_t> n = seal(input, std::span<std::uint8_t>(out));
    s.check_rotation();
    if (!n) return fail(n.error());
    out.resize(std::min(out.size(), *n));
    return out;
}

TransformResult send_message(RoomCrypto& room, const FrameView& frame) {
    auto body = proto::SendMessage::decode(frame.body);
    if (!body) return TransformResult::rejected();
    auto sealed = room.with_lock([&](RoomCrypto::State& s) {
        return seal_into(s, body->message, kMessageOverhead,
                         [&](auto in, auto out) { return s.encryptor.encrypt_message(in, out); });
    });
    if (!sealed) return TransformResult::rejected();
    body->message = std::move(*sealed);
    return replace_body(frame, *body);
}

TransformResult update_peer(RoomCrypto& room, const FrameView& frame) {
    auto body = proto::UpdatePeer::decode(frame.body);
    if (!body) return TransformResult::rejected();
    auto sealed = room.with_lock([&](RoomCrypto::State& s) -> CryptoResult<BytesMut> {
        if (s.rotate_pending) {
            // The new salt goes out with this user data; items sealed before used the old one.
            auto fresh = Encryptor::create(s.master_key);
            if (!fresh) return fail(fresh.error());
            s.encryptor = std::move(*fresh);
            s.rotate_pending = false;
        }
        return seal_into(s, body->user_data, kUserDataOverhead,
                         [&](auto in, auto out) { return s.encryptor.encrypt_user_data(in, out); });
    });
    if (!sealed) return TransformResult::rejected();
    body->user_data = std::move(*sealed);
    return replace_body(frame, *body);
}

}  // namespace

TransformResult transform_outgoing(RoomCrypto& room, const FrameView& frame) {
    if (frame.method == proto::SendMessage::method) return send_message(room, frame);
    if (frame.method == proto::UpdatePeer::method) return update_peer(room, frame);
    return TransformResult::unchanged();
}

}  // namespace uxo::crypto::detail
