// Room and peer updates. RoomUpdate is one change of the joined room (a "RoomUpdated" body carries a list of
// them); PeerUpdate is one change of one peer, whose entries stand flattened beside "peer_id" in a "PeerUpdated"
// body. Both are tagged by the key "kind"; LeaveReason says why this client left the room.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vask/common/bytes.h"
#include "vask/common/protocol/buffered_value.h"
#include "vask/common/protocol/dynamic_value.h"
#include "vask/common/protocol/reader.h"
#include "vask/common/protocol/records.h"

namespace vask::common::protocol {

enum class LeaveReason { RoomClosing = 0, ServerClosing = 1, PeerKicked = 2 };
std::string_view leave_reason_name(LeaveReason r);
// A string holding the name, or a one-entry map {name or index: nil or {}}.
DecodeResult<LeaveReason> leave_reason_from_buffered(const BufferedValue& v);

struct RoomUpdateJoined {
    Room room;
    std::vector<std::uint16_t> media_ids;
    std::uint64_t own_peer_id = 0;
    friend bool operator==(const RoomUpdateJoined&, const RoomUpdateJoined&) = default;
};

struct RoomUpdateLeft {
    LeaveReason reason = LeaveReason::RoomClosing;
    friend bool operator==(const RoomUpdateLeft&, const RoomUpdateLeft&) = default;
};

struct RoomUpdateUserDataChanged {
    BytesMut user_data;
    friend bool operator==(const RoomUpdateUserDataChanged&, const RoomUpdateUserDataChanged&) = default;
};

struct RoomUpdatePeerJoined {
    Peer peer;
    friend bool operator==(const RoomUpdatePeerJoined&, const RoomUpdatePeerJoined&) = default;
};

struct RoomUpdatePeerLeft {
    std::uint64_t peer_id = 0;
    friend bool operator==(const RoomUpdatePeerLeft&, const RoomUpdatePeerLeft&) = default;
};

struct RoomUpdate {
    using Joined = RoomUpdateJoined;
    using Left = RoomUpdateLeft;
    using UserDataChanged = RoomUpdateUserDataChanged;
    using PeerJoined = RoomUpdatePeerJoined;
    using PeerLeft = RoomUpdatePeerLeft;
    // Variants in index order.
    std::variant<Joined, Left, UserDataChanged, PeerJoined, PeerLeft> value;

    // {"kind": name, fields...}: 4 entries for Joined, 2 for the others.
    void encode(BytesMut& out) const;
    // One update straight from the input: a map with "kind" anywhere, or an array [kind, fields...]; everything
    // but the tag is buffered before any field is read.
    static DecodeResult<RoomUpdate> deserialize(Reader& r);

    friend bool operator==(const RoomUpdate&, const RoomUpdate&) = default;
};

struct PeerUpdateUserDataChanged {
    BytesMut user_data;
    friend bool operator==(const PeerUpdateUserDataChanged&, const PeerUpdateUserDataChanged&) = default;
};

struct PeerUpdateMediaStarted {
    Media media;
    DynamicValue properties;
    friend bool operator==(const PeerUpdateMediaStarted&, const PeerUpdateMediaStarted&) = default;
};

struct PeerUpdateMediaStopped {
    std::uint16_t media_id = 0;
    friend bool operator==(const PeerUpdateMediaStopped&, const PeerUpdateMediaStopped&) = default;
};

struct PeerUpdateTagsChanged {
    std::vector<std::string> tags;
    friend bool operator==(const PeerUpdateTagsChanged&, const PeerUpdateTagsChanged&) = default;
};

struct PeerUpdate {
    using UserDataChanged = PeerUpdateUserDataChanged;
    using MediaStarted = PeerUpdateMediaStarted;
    using MediaStopped = PeerUpdateMediaStopped;
    using TagsChanged = PeerUpdateTagsChanged;
    std::variant<UserDataChanged, MediaStarted, MediaStopped, TagsChanged> value;

    using Entry = std::pair<BufferedValue, BufferedValue>;

    // The number of map entries encode_entries appends: "kind" and the variant's fields.
    std::size_t entry_count() const;
    // Appends "kind" with the variant's name, then the variant's fields by name.
    void encode_entries(BytesMut& out) const;
    // Reads the update from buffered map entries (those of a "PeerUpdated" body other than "peer_id").
    static DecodeResult<PeerUpdate> deserialize(std::span<const Entry> entries);

    friend bool operator==(const PeerUpdate&, const PeerUpdate&) = default;
};

}  // namespace vask::common::protocol
