// The room client's events into the room registry: RPC frames and voice datagrams by the room's reference.
#include "kavo_voice/routing/event_sink.h"

#include <variant>

namespace kavo_voice::routing {

std::shared_ptr<vask::client_lib::DownstreamSink> make_event_sink(std::shared_ptr<RoomRegistry> registry) {
    using vask::client_lib::DownstreamEvent;
    return std::make_shared<vask::client_lib::DownstreamSink>([registry](DownstreamEvent&& event) {
        if (auto* rpc = std::get_if<DownstreamEvent::Rpc>(&event.value)) {
            registry->route_rpc(rpc->room.id(), rpc->frame, rpc->decoded.get());
        } else if (auto* datagram = std::get_if<DownstreamEvent::Datagram>(&event.value)) {
            registry->route_datagram(datagram->room.id(), datagram->media_id, datagram->peer_id, datagram->data,
                                     datagram->header ? &*datagram->header : nullptr);
        }
        // The event's room handle is released here, on the pool thread.
    });
}

}  // namespace kavo_voice::routing
