// Reading one whole HTTP/3-style frame from a stream, asking only for the bytes the frame still lacks.
#include "vask/common/net/h3/frame_reader.h"

#include "vask/common/log.h"
#include "vask/common/log_target.h"

namespace vask::common::h3 {

namespace {
constexpr auto target = log_target("vask_common::h3::frame");
}  // namespace

std::optional<quic::ConnectionError> FrameReader::connection_lost() const {
    if (!read_error_ || read_error_->kind != quic::ReadError::Kind::ConnectionLost) return std::nullopt;
    return read_error_->connection;
}

asio::awaitable<std::optional<Result<Frame, FrameError>>> read_frame(FrameReader& reader) {
    std::uint64_t needed = 2;  // the smallest frame: a one-byte type and a one-byte length
    for (;;) {
        while (reader.buffer_.total() >= needed) {
            auto cursor = reader.buffer_.reader();
            auto result = Frame::decode(cursor);
            if (!result.ok() && result.error().kind == FrameError::Kind::Incomplete) {
                needed = result.error().value;
                continue;
            }
            reader.buffer_.consume(cursor.position());
            co_return std::optional<Result<Frame, FrameError>>(std::move(result));
        }
        // Ask only for what the current frame still lacks, so nothing behind it is taken from the stream.
        std::uint64_t missing = needed - reader.buffer_.total();
        std::size_t max = missing > (1u << 20) ? (1u << 20) : static_cast<std::size_t>(missing);
        auto chunk = co_await reader.stream_.read(max);
        if (!chunk.ok()) reader.read_error_ = chunk.error();
        if (!chunk.ok() || !chunk->has_value()) {
            if (reader.buffer_.empty()) co_return std::nullopt;
            KAVO_LOG(Debug, target, "unexpected end of stream, while reading h3 frame");
            co_return std::optional<Result<Frame, FrameError>>(fail(FrameError::incomplete(needed)));
        }
        reader.buffer_.append(std::move(**chunk));
    }
}

}  // namespace vask::common::h3
