// The reconnect back-off of a room: how long after the start of a connect loop its next attempt may begin,
// given how many attempts the loop has made.
#pragma once

#include <chrono>
#include <cstdint>

namespace vask::client_lib::room {

// base + jitter: base is the sum of the table entries before `attempts` (table: 0, 0.1, 0.25, 0.25, 0.5, 1, 2 s,
// the last entry repeating), jitter is `unit` (in [0, 1)) times the entry at `attempts`, computed in 32-bit
// floating point and rounded to the nearest nanosecond.
std::chrono::nanoseconds reconnect_delay(std::uint64_t attempts, float unit);

// The same with a fresh random unit from the networking code's generator.
std::chrono::nanoseconds reconnect_delay(std::uint64_t attempts);

}  // namespace vask::client_lib::room
