// The shared record's look-up of one media id (connection/shared.h).
#include "vask/client_lib/connection/shared.h"

#include "vask/client_lib/room_handle.h"

namespace vask::client_lib {

std::optional<std::pair<RoomHandle, std::uint64_t>> ConnectionShared::media_source(std::uint16_t media_id) const {
    return media_sources.find(media_id);
}

}  // namespace vask::client_lib
