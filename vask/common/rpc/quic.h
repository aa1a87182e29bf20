// MessagePack-RPC over one bidirectional QUIC stream: read_message splits the receiving side into whole frames
// (frames follow each other without a length prefix), and a writer task owned by the stream writes every frame
// queued through an RpcSender, whole and in queue order, to the sending side.
#pragma once

#include <cstdint>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "vask/common/bytes.h"
#include "vask/common/async/queue.h"
#include "vask/common/net/quic/connection.h"
#include "vask/common/result.h"
#include "vask/common/rpc/io_error.h"

namespace vask::common::rpc {

// The largest frame a stream accepts; a peer announcing a longer one gets an invalid-data error instead of
// making the reader buffer without bound.
inline constexpr std::uint64_t max_frame_size = 16 * 1024 * 1024;

namespace quic_detail {
// An item of the writer's queue: a frame, or (nullopt) the finish marker.
using WriterItem = std::optional<Bytes>;

// Where the end of the first MessagePack value of the pending bytes has been worked out so far. Scanning resumes
// where it stopped when more bytes arrive, so a frame arriving in many small chunks is scanned once in total.
struct FrameScan {
    std::uint64_t position = 0;  // start of the next value to step over (or the frame's end when values == 0)
    std::uint64_t values = 1;    // values still to step over
    bool invalid = false;        // the bytes can never form a frame (reserved marker, overflowing length)
};
}  // namespace quic_detail

// The sending handle of an RPC stream; clones feed the same queue.
class RpcSender {
public:
    explicit RpcSender(Sender<quic_detail::WriterItem> sender) : sender_(std::move(sender)) {}

    // Queues the frame and returns at once; connection reset once the writer has taken the finish marker or ended.
    Result<void, IoError> send(Bytes frame) const;
    // Queues the finish marker: the stream finishes after the frames queued before it. Nothing when closed.
    void finish() const;
    bool is_closed() const { return sender_.is_closed(); }

private:
    Sender<quic_detail::WriterItem> sender_;
};

// What reading an RPC stream has cost so far: every received byte is copied at most a constant number of times
// and stepped over once, however the frames are cut into chunks.
struct RpcReadStats {
    std::uint64_t chunks = 0;         // chunks received
    std::uint64_t bytes_received = 0;
    std::uint64_t bytes_copied = 0;   // bytes copied while assembling frames that span chunks
    std::uint64_t bytes_scanned = 0;  // bytes of value headers looked at while finding where frames end
};

// One RPC stream as its owner holds it.
struct RpcStream {
    quic::RecvStream recv;
    RpcSender sender;

    // Received bytes not yet returned as a frame: a view of the last chunk, or (while a frame spans chunks) the
    // growing buffer that assembles it.
    Bytes pending;
    BytesMut assembly;
    bool assembling = false;
    quic_detail::FrameScan scan;
    RpcReadStats stats;

    RpcStream(quic::RecvStream r, RpcSender s) : recv(std::move(r)), sender(std::move(s)) {}
    RpcStream(RpcStream&&) noexcept = default;
    RpcStream& operator=(RpcStream&&) noexcept = default;

    std::size_t pending_size() const { return assembling ? assembly.size() : pending.size(); }
};

namespace quic {

// Wraps the halves of a fresh stream: spawns the writer task on `executor` and returns the stream with an empty
// pending buffer and its sender.
RpcStream spawn_writer(const asio::any_io_executor& executor, const vask::common::quic::Connection& connection,
                       vask::common::quic::SendStream send, vask::common::quic::RecvStream recv);

// The writer task: writes queued frames in order; after the finish marker (or once every sender is gone) it
// finishes the send stream. A failed write is logged and ends the task.
asio::awaitable<void> run_writer(std::string remote, vask::common::quic::SendStream send,
                                 Receiver<quic_detail::WriterItem> queue);

// The next whole frame; nullopt when the peer finished the stream (an incomplete frame is then dropped); an error
// when the read failed or the frame is longer than max_frame_size. Abandoning it at an await loses no bytes.
asio::awaitable<Result<std::optional<Bytes>, IoError>> read_message(RpcStream& stream);

// Takes the next whole frame out of the bytes already received, without reading (exposed for tests).
Result<std::optional<Bytes>, IoError> take_buffered_message(RpcStream& stream);
// Adds a received chunk to the stream's pending bytes (exposed for tests).
void add_chunk(RpcStream& stream, Bytes chunk);

}  // namespace quic
}  // namespace vask::common::rpc
