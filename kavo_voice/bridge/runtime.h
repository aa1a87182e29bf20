// The bridge runtime: the one asynchronous runtime of the process on which the work of every awaitable method
// waits (a room's state, a room's datagram or RPC queue). Made on first use, kept for the life of the process
// (never destroyed, so no parked wait is ever cut off), run by one thread of its own that never takes the
// interpreter lock. Work runs on it one step at a time, so the waits of the async primitives may park there.
#pragma once

#include <asio.hpp>

namespace kavo_voice::bridge {

// The runtime's context, starting its thread on the first call. Throws std::system_error when the thread
// cannot be started.
asio::io_context& runtime();

}  // namespace kavo_voice::bridge
