// Routing of incoming voice datagrams: the connection's datagram task reads each datagram's header just far
// enough to learn its media ids and hands the datagram, unchanged and shared, to the pool's sink once for every
// media id that a live room has registered on the connection. A datagram with a bad header is dropped, and a
// media id without a source is skipped, each with a WARN line.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>

#include "vask/common/bytes.h"
#include "vask/common/net/quic/connection.h"
#include "vask/common/voice/datagram_header.h"

namespace vask::client_lib {

class DownstreamSink;     // vask/client_lib/downstream.h
struct ConnectionShared;  // connection/shared.h

namespace downstream {

// The media ids of a voice datagram, read by the voice codec's header split (vask/common/voice): a QUIC
// variable-length session id of value 0 (any length), then a MessagePack array of at least 2 elements whose
// element 0 is an integer in 0..255 (the kind) and element 1 an array of at most 4 integers in 0..65535 (any
// integer encoding). Nothing after element 1 is read. None when any of that does not hold.
std::optional<vask::common::voice::MediaIds> parse_datagram_header(std::span<const std::uint8_t> datagram);

// Delivers one datagram: a Datagram event per listed media id with a live source (sharing `datagram`); WARN
// "no media source for media_id <id>" for the others, WARN "received datagram with invalid header fragment" for
// a bad header. Gives the number of deliveries.
std::size_t route_datagram(const DownstreamSink& sink, const ConnectionShared& shared,
                           const vask::common::Bytes& datagram);

// The datagram task: routes every datagram of the connection until it stops yielding them. Gives the pool
// thread to other tasks after every few datagrams, so that a flood of voice cannot starve the streams.
asio::awaitable<void> run_datagrams(std::shared_ptr<DownstreamSink> sink, std::shared_ptr<ConnectionShared> shared,
                                    vask::common::quic::Connection connection);

// How many datagrams the task routes in a row before it lets other tasks run.
inline constexpr std::size_t datagram_batch = 16;

}  // namespace downstream
}  // namespace vask::client_lib
