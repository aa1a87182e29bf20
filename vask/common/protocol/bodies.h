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
#include "vask/common/protocol/updates.h"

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

// The body of "RoomUpdated": {"updates": [RoomUpdate...]}.
struct RoomUpdated {
    static constexpr std::string_view method = "RoomUpdated";
    std::vector<RoomUpdate> updates;

    void encode(BytesMut& out) const;
    static DecodeResult<RoomUpdated> decode(std::span<const std::uint8_t> body, DecodeOptions options = {});
    // The same reading without the one-pass reader of the usual form, which `decode` tries first (tests and the
    // fuzz target compare the two).
    static DecodeResult<RoomUpdated> decode_general(std::span<const std::uint8_t> body, DecodeOptions options = {});

    friend bool operator==(const RoomUpdated&, const RoomUpdated&) = default;
};

// The body of "PeerUpdated": one map holding "peer_id" and the entries of a PeerUpdate. Read from a map only.
struct PeerUpdated {
    static constexpr std::string_view method = "PeerUpdated";
    std::uint64_t peer_id = 0;
    PeerUpdate update;

    void encode(BytesMut& out) const;
    static DecodeResult<PeerUpdated> decode(std::span<const std::uint8_t> body, DecodeOptions options = {});

    friend bool operator==(const PeerUpdated&, const PeerUpdated&) = default;
};

// The body of "MessageReceived": {"sender_peer_id", "message"}.
struct MessageReceived {
    static constexpr std::string_view method = "MessageReceived";
    std::uint64_t sender_peer_id = 0;
    BytesMut message;

    void encode(BytesMut& out) const;
    static DecodeResult<MessageReceived> decode(std::span<const std::uint8_t> body, DecodeOptions options = {});

    friend bool operator==(const MessageReceived&, const MessageReceived&) = default;
};

// The body of "SendMessage": {"target_peer_ids": [ids] or nil, "message"}. Absent targets and an empty list are
// different values.
struct SendMessage {
    static constexpr std::string_view method = "SendMessage";
    std::optional<std::vector<std::uint64_t>> target_peer_ids;
    BytesMut message;

    void encode(BytesMut& out) const;
    static DecodeResult<SendMessage> decode(std::span<const std::uint8_t> body, DecodeOptions options = {});

    friend bool operator==(const SendMessage&, const SendMessage&) = default;
};

// The body of "SetPeerPosition": {"position": [x, y] or [x, y, z]}.
struct SetPeerPosition {
    static constexpr std::string_view method = "SetPeerPosition";
    Position position;

    void encode(BytesMut& out) const;
    static DecodeResult<SetPeerPosition> decode(std::span<const std::uint8_t> body, DecodeOptions options = {});

    friend bool operator==(const SetPeerPosition&, const SetPeerPosition&) = default;
};

}  // namespace vask::common::protocol
