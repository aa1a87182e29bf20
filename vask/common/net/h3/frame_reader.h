// FrameReader: the reading side of one HTTP/3-style stream, and read_frame, which takes exactly one frame out of
// it. Bytes received but not yet decoded stay in the reader, so abandoning a pending read loses nothing, and a
// read never takes from the stream a byte that lies behind the frame it returns.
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

private:
    friend asio::awaitable<std::optional<Result<Frame, FrameError>>> read_frame(FrameReader& reader);
    quic::RecvStream stream_;
    BufferChain buffer_;
};

// Reads one whole frame: the frame, a decoding error, or nullopt when the stream ended (or failed) between
// frames. A stream ending inside a frame gives Incomplete with the bytes that frame needed.
asio::awaitable<std::optional<Result<Frame, FrameError>>> read_frame(FrameReader& reader);

}  // namespace vask::common::h3
