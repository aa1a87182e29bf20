// MessagePack-RPC over one bidirectional QUIC stream: read_message splits the receiving side into whole frames
// (frames follow each other without a length prefix), and a writer task owned by the stream writes every frame
// queued through an RpcSender, whole and in queue order, to the sending side. What the reading side answers goes
// through send_reply, which waits while too many of its answers are still queued: a reader that answers what it
// reads then stops reading, so a peer that never takes its answers is held back by flow control, not buffered.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "vask/common/async/queue.h"
#include "vask/common/bytes.h"
#include "vask/common/msgpack/skip.h"
#include "vask/common/net/quic/connection.h"
#include "vask/common/result.h"
#include "vask/common/rpc/io_error.h"

namespace vask::common::rpc {

// The largest frame a stream accepts; a peer announcing a longer one gets an invalid-data error instead of
// making the reader buffer without bound.
inline constexpr std::uint64_t max_frame_size = 16 * 1024 * 1024;

// Answers of the reading side (send_reply) queued and not yet written, at most: one more waits for room.
inline constexpr std::size_t reply_queue_bound = 64;

namespace stream_detail {
// An item of the writer's queue: a frame, or (no frame) the finish marker. An answer of the reading side carries a
// credit, which the writer gives back once the frame is written.
struct WriterItem {
    std::optional<Bytes> frame;
    bool reply = false;
};

struct Credit {};

// How many frames the writer's queue holds, and the most it has held at once.
struct QueueCount {
    std::atomic<std::size_t> queued{0};
    std::atomic<std::size_t> high_water{0};

    void added() {
        const std::size_t now = queued.fetch_add(1) + 1;
        std::size_t seen = high_water.load();
        while (now > seen && !high_water.compare_exchange_weak(seen, now)) {
        }
    }
    void taken() { queued.fetch_sub(1); }
};

// Where the end of the first MessagePack value of the pending bytes has been worked out so far. Scanning resumes
// where it stopped when more bytes arrive, so a frame arriving in many small chunks is scanned once in total.
struct FrameScan {
    common::msgpack::Scan scan;  // the next value to step over; its position is the frame's end once none is pending
    bool invalid = false;        // the bytes can never form a frame (reserved marker, overflowing length)
};
}  // namespace stream_detail

// The sending handle of an RPC stream; clones feed the same queue.
class RpcSender {
public:
    explicit RpcSender(Sender<stream_detail::WriterItem> sender,
                       std::shared_ptr<stream_detail::QueueCount> count = std::make_shared<stream_detail::QueueCount>())
        : sender_(std::move(sender)), count_(std::move(count)) {}

    // Queues the frame and returns at once; connection reset once the writer has taken the finish marker or ended.
    Result<void, IoError> send(Bytes frame) const { return queue(std::move(frame), false); }
    // Queues the finish marker: the stream finishes after the frames queued before it. Nothing when closed.
    void finish() const;
    bool is_closed() const { return sender_.is_closed(); }

    // Frames queued and not yet taken by the writer, and the most there have been at once.
    std::size_t queued() const { return count_->queued.load(); }
    std::size_t queued_high_water() const { return count_->high_water.load(); }

private:
    friend struct RpcStream;
    Result<void, IoError> queue(Bytes frame, bool reply) const;

    Sender<stream_detail::WriterItem> sender_;
    std::shared_ptr<stream_detail::QueueCount> count_;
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
    stream_detail::FrameScan scan;
    RpcReadStats stats;

    // Credits for answers of the reading side; without them answers are not bounded.
    std::optional<Receiver<stream_detail::Credit>> reply_credits;

    RpcStream(quic::RecvStream r, RpcSender s) : recv(std::move(r)), sender(std::move(s)) {}
    RpcStream(RpcStream&&) noexcept = default;
    RpcStream& operator=(RpcStream&&) noexcept = default;

    std::size_t pending_size() const { return assembling ? assembly.size() : pending.size(); }

    // Queues an answer of the side that reads this stream. While reply_queue_bound of its answers are queued and not
    // yet written it waits (and so reads nothing more); connection reset once the writer has ended.
    asio::awaitable<Result<void, IoError>> send_reply(Bytes frame);
};

namespace stream {

// Wraps the halves of a fresh stream: spawns the writer task on `executor` and returns the stream with an empty
// pending buffer and its sender. `preface` (a stream signal) goes out in one write with the first frame, or
// before the stream's end when no frame is sent.
RpcStream spawn_writer(const asio::any_io_executor& executor, const vask::common::quic::Connection& connection,
                       vask::common::quic::SendStream send, vask::common::quic::RecvStream recv,
                       Bytes preface = {});

// The writer task: writes `preface` and the queued frames in order; after the finish marker (or once every sender
// is gone) it finishes the send stream. A failed write is logged and ends the task. The credit of every answer
// written goes back through `credits`.
asio::awaitable<void> run_writer(std::string remote, vask::common::quic::SendStream send,
                                 Receiver<stream_detail::WriterItem> queue,
                                 std::shared_ptr<stream_detail::QueueCount> count,
                                 Sender<stream_detail::Credit> credits, Bytes preface = {});

// The next whole frame; nullopt when the peer finished the stream (an incomplete frame is then dropped); an error
// when the read failed or the frame is longer than max_frame_size. Abandoning it at an await loses no bytes.
asio::awaitable<Result<std::optional<Bytes>, IoError>> read_message(RpcStream& stream);

// Takes the next whole frame out of the bytes already received, without reading (exposed for tests).
Result<std::optional<Bytes>, IoError> take_buffered_message(RpcStream& stream);
// Adds a received chunk to the stream's pending bytes (exposed for tests).
void add_chunk(RpcStream& stream, Bytes chunk);

}  // namespace stream
}  // namespace vask::common::rpc
