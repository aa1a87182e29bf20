// What the tests that route to rooms share: a sink that records what reaches it, and rooms made for routing.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "vask/client_lib/connection/sink_source.h"
#include "vask/client_lib/downstream.h"
#include "vask/client_lib/room/detached.h"
#include "vask/client_lib/room_handle.h"

namespace kavo_test {

// A room handle for routing tests: only its identity matters here.
inline vask::client_lib::RoomHandle make_room(std::uint64_t id) {
    return vask::client_lib::room::make_detached(id);
}

// Keeps every event the sink receives (pool thread only).
struct Recorder {
    std::vector<vask::client_lib::DownstreamEvent> events;
    std::shared_ptr<vask::client_lib::DownstreamSink> sink = std::make_shared<vask::client_lib::DownstreamSink>(
        [this](vask::client_lib::DownstreamEvent e) { events.push_back(std::move(e)); });

    vask::client_lib::SinkSource source() {
        return [s = sink] { return s; };
    }
    std::vector<const vask::client_lib::DownstreamEvent::Datagram*> datagrams() const {
        std::vector<const vask::client_lib::DownstreamEvent::Datagram*> out;
        for (const auto& e : events) {
            if (const auto* d = std::get_if<vask::client_lib::DownstreamEvent::Datagram>(&e.value)) out.push_back(d);
        }
        return out;
    }
};

}  // namespace kavo_test
