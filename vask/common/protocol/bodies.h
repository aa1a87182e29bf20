// The bodies of the room protocol's RPCs (the params of request and notification frames) and the results of the
// client's own requests. Every writer produces the canonical form: a map keyed by field name in declaration
// order, integers and headers in their smallest form, byte strings as bin. Every decoder reads one value from the
// start of the given bytes with a fresh reader and does not look at what follows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vask/common/bytes.h"
#include "vask/common/protocol/reader.h"
#include "vask/common/protocol/records.h"

namespace vask::common::protocol {

// Whether records are written as named maps (the wire form) or as arrays of their field values.
enum class FieldNames { On, Off };

// The body of "Hello", which opens an RPC stream: {"stream": "main"}.
struct Hello {
    static constexpr std::string_view method = "Hello";

    void encode(BytesMut& out) const;
    // The reply to "Hello" carries no value: only nil is accepted.
    static DecodeStatus decode_reply(std::span<const std::uint8_t> result);
};

// The body of "JoinRoom": {"token"?, "room_id", "user_data", "position"}; "token" is left out when absent.
struct JoinRoom {
    static constexpr std::string_view method = "JoinRoom";
    std::optional<std::string> token;
    std::string room_id;
    BytesMut user_data;
    Position position;

    void encode(BytesMut& out) const;
};

// The body of "RequestReconnectToken": {"peer_id": id or nil}.
struct RequestReconnectToken {
    static constexpr std::string_view method = "RequestReconnectToken";
    std::optional<std::uint64_t> peer_id;

    void encode(BytesMut& out) const;
    // The result of the request: the fresh token, a str or a bin holding UTF-8.
    static DecodeResult<std::string> decode_reply(std::span<const std::uint8_t> result, DecodeOptions options = {});
};

// The body of "UpdatePeer": {"user_data": bin}, or [bin] with field names off.
struct UpdatePeer {
    static constexpr std::string_view method = "UpdatePeer";
    BytesMut user_data;

    void encode(BytesMut& out, FieldNames names = FieldNames::On) const;
    static DecodeResult<UpdatePeer> deserialize(Reader& r);
    static DecodeResult<UpdatePeer> decode(std::span<const std::uint8_t> body, DecodeOptions options = {});

    friend bool operator==(const UpdatePeer&, const UpdatePeer&) = default;
};

// A room's connection status, written as the variant's name.
enum class RoomStatus { Joining = 0, Joined = 1, Closed = 2 };
std::string_view room_status_name(RoomStatus s);
void encode_room_status(BytesMut& out, RoomStatus s);
// Name (str or bin), index (any unsigned form) or a one-entry map {name or index: nil}.
DecodeResult<RoomStatus> deserialize_room_status(Reader& r);

// The body of the "RoomStatusChanged" notification that the room client generates: {"status", "message"?}.
struct RoomStatusChanged {
    static constexpr std::string_view method = "RoomStatusChanged";
    RoomStatus status = RoomStatus::Joining;
    std::optional<std::string> message;

    void encode(BytesMut& out) const;
    static DecodeResult<RoomStatusChanged> decode(std::span<const std::uint8_t> body, DecodeOptions options = {});

    friend bool operator==(const RoomStatusChanged&, const RoomStatusChanged&) = default;
};

}  // namespace vask::common::protocol
