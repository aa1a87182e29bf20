// DatagramRecord: one received voice datagram on its way to Python, and the two queue types of a room.
#pragma once

#include <atomic>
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
using RpcInbox = Inbox<vask::common::Bytes>;

// A room nobody reads keeps at most this many bytes of RPC frames (far more than a room sends while its reader
// keeps up); beyond it the oldest frames are dropped. The room's state and the cipher's peer tracking see every
// frame before it is queued, dropped or not.
inline constexpr std::size_t kRpcBytesPerRoom = 32u << 20;

inline std::size_t frame_size(const vask::common::Bytes& frame) { return frame.size(); }

// The RPC queues' bound: kRpcBytesPerRoom, or what a test set.
inline std::atomic<std::size_t>& rpc_bytes_per_room() {
    static std::atomic<std::size_t> limit{kRpcBytesPerRoom};
    return limit;
}

inline std::pair<DatagramInbox::Sender, std::shared_ptr<DatagramInbox>> make_datagram_inbox() {
    return DatagramInbox::make(&datagram_key, kDatagramsPerMedia);
}
inline std::pair<RpcInbox::Sender, std::shared_ptr<RpcInbox>> make_rpc_inbox(std::size_t byte_limit = rpc_bytes_per_room()) {
    return RpcInbox::make(nullptr, 0, RpcInbox::ByteBound{&frame_size, byte_limit, "RPC frames"});
}

}  // namespace kavo_voice::routing
