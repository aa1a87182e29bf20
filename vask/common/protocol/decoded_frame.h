// DecodedFrame: what several readers need of one received room frame, decoded once on the way in and handed on
// with the frame's bytes. Today that is the body of "RoomUpdated" (notification or request), which the room
// client's interception, the cipher's filter and peer tracking, and the bindings' room state all read. A reader
// given a DecodedFrame uses it instead of decoding the params again; a reader given none decodes them itself.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "vask/common/protocol/bodies.h"

namespace vask::common::protocol {

struct DecodedFrame {
    // The "RoomUpdated" body; none when the params did not decode as one.
    std::optional<RoomUpdated> room_updated;

    // The first Joined update of the body: the report that the room is joined, with its room, own peer id and
    // media ids. None without one.
    const RoomUpdate::Joined* first_joined() const;

    // Decodes the watched body of a call with this method and params: a DecodedFrame for "RoomUpdated" (holding
    // none when the params do not decode), nothing for any other method.
    static std::shared_ptr<DecodedFrame> decode(std::string_view method, std::span<const std::uint8_t> params);
};

}  // namespace vask::common::protocol
