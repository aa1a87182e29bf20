/*
 * Builds the decode shared by a frame's readers: decode() answers only the "RoomUpdated" method,
 * and for it returns a frame even when the params fail to decode; first_joined() scans that body's
 * updates in order.
 */
#include "vask/common/protocol/decoded_frame.h"

#include <variant>

namespace vask::common::protocol {

const RoomUpdate::Joined* DecodedFrame::first_joined() const {
    if (!room_updated) return nullptr;
    for (const auto& update : room_updated->updates) {
        if (const auto* joined = std::get_if<RoomUpdate::Joined>(&update.value)) return joined;
    }
    return nullptr;
}

std::shared_ptr<DecodedFrame> DecodedFrame::decode(std::string_view method, std::span<const std::uint8_t> params) {
    if (method != RoomUpdated::method) return nullptr;
    auto decoded = std::make_shared<DecodedFrame>();
    if (auto body = RoomUpdated::decode(params)) decoded->room_updated = std::move(*body);
    return decoded;
}

}  // namespace vask::common::protocol
