// The process-wide id counter of the room client: pools, rooms and connections draw their ids from it, so an id
// names one of them uniquely within the process. The first id is 1; 0 is never handed out.
#pragma once

#include <cstdint>

namespace vask::client_lib::ids {

// The next id: the counter's value before an atomic increment. Any thread.
std::uint64_t next();

}  // namespace vask::client_lib::ids
