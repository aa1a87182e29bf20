// DatagramRecord: one received voice datagram on its way to Python, and the two queue types of a room.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kavo_voice/routing/inbox.h"
#include "vask/common/bytes.h"

namespace kavo_voice::routing {

struct DatagramRecord {
    vask::common::Bytes data;  // the whole datagram (session id first), opened when the room has a cipher
    std::uint64_t room_ref = 0;
    std::uint64_t peer_id = 0;  // the peer that owns the media stream
    std::uint16_t media_id = 0;
};

// A room nobody reads keeps at most this many datagrams per media id (five seconds of 20 ms packets); beyond
// it the oldest of that media id is dropped.
inline constexpr std::size_t kDatagramsPerMedia = 250;

inline std::uint32_t datagram_key(const DatagramRecord& record) { return record.media_id; }

using DatagramInbox = Inbox<DatagramRecord>;
// RPC frames are never dropped: the RPC queue has no bound.
using RpcInbox = Inbox<vask::common::Bytes>;

inline std::pair<DatagramInbox::Sender, std::shared_ptr<DatagramInbox>> make_datagram_inbox() {
    return DatagramInbox::make(&datagram_key, kDatagramsPerMedia);
}
inline std::pair<RpcInbox::Sender, std::shared_ptr<RpcInbox>> make_rpc_inbox() { return RpcInbox::make(); }

}  // namespace kavo_voice::routing
