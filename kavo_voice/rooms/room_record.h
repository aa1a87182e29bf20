// RoomRecord: what a join makes for one room and a KavoRoom carries: the room client's handle, the pool's room
// registry, the shared receiving ends of the room's two queues, and, for a room joined with a cipher, its crypto
// record and its link. Releasing it leaves the room: the link goes (the cipher's requests stop), the registry
// entry goes (waiting joins end, the streams end once read), then the handle (the last one closes the room).
#pragma once

#include <memory>

#include "kavo_voice/routing/datagram_record.h"
#include "kavo_voice/routing/room_link.h"
#include "kavo_voice/routing/room_registry.h"
#include "uxo/crypto/room/room_crypto.h"
#include "vask/client_lib/room_handle.h"

namespace kavo_voice {

struct RoomRecord {
    vask::client_lib::RoomHandle handle;
    std::shared_ptr<routing::RoomRegistry> registry;
    std::shared_ptr<routing::DatagramInbox> datagrams;
    std::shared_ptr<routing::RpcInbox> rpcs;
    std::shared_ptr<uxo::crypto::RoomCrypto> crypto;
    std::shared_ptr<routing::RoomLink> link;

    RoomRecord(vask::client_lib::RoomHandle h, std::shared_ptr<routing::RoomRegistry> r,
               std::shared_ptr<routing::DatagramInbox> d, std::shared_ptr<routing::RpcInbox> p,
               std::shared_ptr<uxo::crypto::RoomCrypto> c, std::shared_ptr<routing::RoomLink> l)
        : handle(std::move(h)), registry(std::move(r)), datagrams(std::move(d)), rpcs(std::move(p)),
          crypto(std::move(c)), link(std::move(l)) {}
    RoomRecord(RoomRecord&&) noexcept = default;
    RoomRecord(const RoomRecord&) = delete;
    RoomRecord& operator=(const RoomRecord&) = delete;

    ~RoomRecord() {
        link.reset();
        if (registry) registry->unregister(handle.id());
    }
};

}  // namespace kavo_voice
