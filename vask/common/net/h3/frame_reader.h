// FrameReader: the reading side of one HTTP/3-style stream, and read_frame, which takes exactly one frame out of
// it. Bytes received but not yet decoded stay in the reader, so abandoning a pending read loses nothing, and a
// read never takes from the stream a byte that lies behind the frame it returns. A read that failed (the stream
// reset, the connection gone) is kept, so that a caller can tell it from a stream that ended.
#pragma once

#include <optional>

#include <asio/awaitable.hpp>

#include "vask/common/wire/buffer_chain.h"
#include "vask/common/net/h3/frame.h"
#include "vask/common/net/quic/connection.h"

namespace vask::common::h3 {

class FrameReader {
public:
    explicit FrameReader(quic::RecvStream stream) : stream_(std::move(stream)) {}

    // Gives the stream back, dropping any bytes still buffered (none after a frame was read whole).
    quic::RecvStream into_stream() && { return std::move(stream_); }

    quic::RecvStream& stream() { return stream_; }
    const BufferChain& buffered() const { return buffer_; }
    // Why reading the stream failed, once it has; none while it reads on or after it merely ended.
    const std::optional<quic::ReadError>& read_error() const { return read_error_; }
    // The connection's end, when reading failed because the connection was gone (a ConnectionLost read error).
    std::optional<quic::ConnectionError> connection_lost() const;

private:
    friend asio::awaitable<std::optional<Result<Frame, FrameError>>> read_frame(FrameReader& reader);
    quic::RecvStream stream_;
    BufferChain buffer_;
    std::optional<quic::ReadError> read_error_;
};

// Reads one whole frame: the frame, a decoding error, or nullopt when the stream ended (or failed) between
// frames. A stream ending (or failing) inside a frame gives Incomplete with the bytes that frame needed. After a
// failed read, read_error() says why.
asio::awaitable<std::optional<Result<Frame, FrameError>>> read_frame(FrameReader& reader);

}  // namespace vask::common::h3
