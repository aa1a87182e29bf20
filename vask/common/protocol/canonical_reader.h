// A one-pass reader of "RoomUpdated" bodies in the form that the server and this system's writers produce: named
// maps with "kind" first, str keys, strings and byte strings as str and bin, dynamic values with str keys. It
// checks and reads the bytes straight into the typed records, without buffering and walking each update first.
//
// It never refuses anything: whenever it meets a form it does not take (an integer or bin key, a record in array
// form, "kind" after other entries, an unknown key, a bad value, the end of the data, the nesting budget used up,
// ...) it gives up, and the caller reads the same bytes with the full reader, which alone decides how such a body
// is read or refused. So it may accept only what the full reader accepts, and give the same value for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vask/common/protocol/updates.h"

namespace vask::common::protocol::canonical {

// Reads the updates of a "RoomUpdated" body into `updates` (which must be empty); false when it gave up, with
// `updates` left in an unspecified state. `depth_limit` is the nesting budget of the full reader.
bool read_room_updates(std::span<const std::uint8_t> body, std::size_t depth_limit, std::vector<RoomUpdate>& updates);

}  // namespace vask::common::protocol::canonical
