// link: vask_client_lib
// Routes arbitrary bytes as an incoming voice datagram: every delivery carries the whole input, a media id the
// header lists and the peer registered for it, and exactly the listed ids whose room is alive are delivered.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "vask/client_lib/connection/datagrams.h"
#include "vask/client_lib/connection/shared.h"
#include "vask/client_lib/downstream.h"
#include "vask/client_lib/room/detached.h"
#include "vask/client_lib/room_handle.h"

using namespace vask::client_lib;

namespace {

struct Fixture {
    ConnectionShared shared{{"https://fuzz/", "fuzz", std::nullopt}, {}, {}};
    RoomHandle live = vask::client_lib::room::make_detached(1);
    Fixture() {
        // Ids 0..7 and 300 lead to a live room; 8..15 to a room that has gone.
        for (std::uint16_t id = 0; id < 8; ++id) shared.media_sources.insert(id, MediaSource{live.downgrade(), id});
        shared.media_sources.insert(300, MediaSource{live.downgrade(), 300});
        auto gone = vask::client_lib::room::make_detached(2);
        for (std::uint16_t id = 8; id < 16; ++id) shared.media_sources.insert(id, MediaSource{gone.downgrade(), id});
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    std::span<const std::uint8_t> input(data, size);
    auto ids = downstream::parse_datagram_header(input);
    if (ids && ids->size() > 4) std::abort();

    const vask::common::Bytes datagram = vask::common::Bytes::copy_from(input);
    std::size_t seen = 0;
    DownstreamSink sink([&](DownstreamEvent e) {
        const auto& d = std::get<DownstreamEvent::Datagram>(e.value);
        if (!ids || seen >= ids->size()) std::abort();
        bool listed = false;
        for (std::uint16_t id : *ids) listed = listed || id == d.media_id;
        if (!listed || d.room.id() != 1 || d.peer_id != d.media_id) std::abort();
        if (d.data.data() != datagram.data() || d.data.size() != datagram.size()) std::abort();
        ++seen;
    });
    const std::size_t delivered = downstream::route_datagram(sink, fixture.shared, datagram);
    if (delivered != seen) std::abort();
    std::size_t expected = 0;
    if (ids) {
        for (std::uint16_t id : *ids) expected += (id < 8 || id == 300) ? 1 : 0;
    }
    if (delivered != expected) std::abort();
    return 0;
}
