// The DownstreamSink the bindings hand to the room client: every event of every room of a pool goes to the
// pool's room registry, on the pool thread.
#pragma once

#include <memory>

#include "kavo_voice/routing/room_registry.h"
#include "vask/client_lib/downstream.h"

namespace kavo_voice::routing {

std::shared_ptr<vask::client_lib::DownstreamSink> make_event_sink(std::shared_ptr<RoomRegistry> registry);

}  // namespace kavo_voice::routing
