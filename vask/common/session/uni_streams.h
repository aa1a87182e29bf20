// The HTTP/3 stream housekeeping of one connection: the client's control stream with its SETTINGS, and the
// handling of every unidirectional stream the server opens (its control stream, its QPACK streams, anything
// else). Protocol violations close the connection, or stop the offending stream, with an HTTP/3 error code.
#pragma once

#include <chrono>
#include <cstdint>

#include <asio/awaitable.hpp>

#include "vask/common/net/h3/frame.h"
#include "vask/common/net/h3/frame_reader.h"
#include "vask/common/net/quic/connection.h"

namespace vask::common::session::uni_streams {

// What a server may make the control task keep.
struct Limits {
    // A server stream must name its type within this time; one that does not is stopped like a stream whose type
    // cannot be read. Each stream's type is read by a task of its own, so a silent stream holds up nothing else.
    std::chrono::milliseconds stream_type = std::chrono::seconds(10);
    // Unidirectional streams a server may open over the connection's life (a well-behaved one opens three). The
    // transport keeps a little state for each such stream until the connection ends, so one stream more closes
    // the connection with H3_EXCESSIVE_LOAD.
    std::uint64_t streams_per_connection = 1000;
};

// The SETTINGS the client announces: extended CONNECT, HTTP datagrams (both forms) and one WebTransport session.
h3::Settings client_settings();

// The bytes the client's control stream carries: the stream type, then the SETTINGS frame.
BytesMut control_stream_preface();

// Opens the client's control stream, sends the SETTINGS, then accepts the server's unidirectional streams until
// the connection can accept no more. Start it detached; it never needs to be awaited.
asio::awaitable<void> run_control(quic::Connection connection, Limits limits = {});

// Reads the server's control stream (already past its type): a valid SETTINGS frame first, then only reserved
// frames. Every ending closes the connection.
asio::awaitable<void> read_peer_control(h3::FrameReader stream, quic::Connection connection);

// Holds a QPACK stream (already past its type) open until it delivers anything, ends or fails. Data on it is
// refused: this client announces no dynamic table.
asio::awaitable<void> drain_kept_open(quic::RecvStream stream);

}  // namespace vask::common::session::uni_streams
