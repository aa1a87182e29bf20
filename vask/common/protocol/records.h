// The records with which the server describes a room: Room, Peer and Media (read from buffered values, written
// as named maps), and the small value types Position and JoinRoomResponse (untagged enumerations).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vask/common/bytes.h"
#include "vask/common/protocol/reader.h"

namespace vask::common::protocol {

class BufferedValue;

// A position in the room: (x, y) or (x, y, z). Written as a fixed array of 2 or 3 float 32 values; read from an
// array of exactly 2 or 3 numbers (any integer or float form).
struct Position {
    float x = 0;
    float y = 0;
    std::optional<float> z;

    void encode(BytesMut& out) const;
    // Reads one value straight from the input (buffered first, then tried as 2 and as 3 numbers).
    static DecodeResult<Position> deserialize(Reader& r);
    static DecodeResult<Position> from_buffered(const BufferedValue& v);
    static DecodeResult<Position> decode(std::span<const std::uint8_t> body, DecodeOptions options = {});

    friend bool operator==(const Position&, const Position&) = default;
};

}  // namespace vask::common::protocol
