// The records with which the server describes a room: Room, Peer and Media (read from buffered values, written
// as named maps), and the small value types Position and JoinRoomResponse (untagged enumerations).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vask/common/bytes.h"
#include "vask/common/protocol/dynamic_value.h"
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

// One media stream of a peer: {"id", "properties", "paused"}.
struct Media {
    std::uint16_t id = 0;
    DynamicValue properties;
    bool paused = false;

    void encode(BytesMut& out) const;
    static DecodeResult<Media> decode(const BufferedValue& v);
    // The index of a field name ("id" 0, "properties" 1, "paused" 2), or none.
    static std::optional<std::size_t> field_index(std::string_view name);

    friend bool operator==(const Media&, const Media&) = default;
};

// One participant: {"id", "user_id", "user_data", "medias", "tags"}; a missing "tags" reads as the empty list.
struct Peer {
    std::uint64_t id = 0;
    std::string user_id;
    BytesMut user_data;
    std::vector<Media> medias;
    std::vector<std::string> tags;

    void encode(BytesMut& out) const;
    static DecodeResult<Peer> decode(const BufferedValue& v);
    static std::optional<std::size_t> field_index(std::string_view name);

    friend bool operator==(const Peer&, const Peer&) = default;
};

// The room as a whole: {"id", "customer", "user_data", "peers"}.
struct Room {
    std::string id;
    std::string customer;
    BytesMut user_data;
    std::vector<Peer> peers;

    void encode(BytesMut& out) const;
    static DecodeResult<Room> decode(const BufferedValue& v);
    static std::optional<std::size_t> field_index(std::string_view name);

    friend bool operator==(const Room&, const Room&) = default;
};

struct JoinRoomResponseNative {
    std::uint64_t peer_id = 0;
    std::uint64_t stream_id = 0;
    friend bool operator==(const JoinRoomResponseNative&, const JoinRoomResponseNative&) = default;
};

struct JoinRoomResponseWeb {
    std::uint64_t peer_id = 0;
    std::string token;
    friend bool operator==(const JoinRoomResponseWeb&, const JoinRoomResponseWeb&) = default;
};

// The result of "JoinRoom": Native {peer_id, stream_id}, tried first, or Web {peer_id, token}.
struct JoinRoomResponse {
    using Native = JoinRoomResponseNative;
    using Web = JoinRoomResponseWeb;
    std::variant<Native, Web> value;

    void encode(BytesMut& out) const;
    static DecodeResult<JoinRoomResponse> decode(std::span<const std::uint8_t> result, DecodeOptions options = {});
    static DecodeResult<JoinRoomResponse> from_buffered(const BufferedValue& v);

    friend bool operator==(const JoinRoomResponse&, const JoinRoomResponse&) = default;
};

}  // namespace vask::common::protocol
