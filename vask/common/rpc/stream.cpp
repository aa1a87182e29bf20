#include "vask/common/rpc/stream.h"

#include <algorithm>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "vask/common/log.h"
#include "vask/common/log_target.h"

namespace vask::common::rpc {

namespace {

constexpr auto target = log_target("vask_common::rpc::quic");

using stream_detail::FrameScan;

enum class ScanOutcome { Complete, NeedMore, Invalid };

// Steps over MessagePack values from where the scan stopped, as far as the data allows. A value whose head (marker
// and length field) is cut off is looked at again from its marker once more bytes are there; a body is stepped over
// without being present, so the scan then waits until the data reaches its end.
ScanOutcome scan_frame(FrameScan& frame, std::span<const std::uint8_t> data, std::uint64_t& scanned) {
    if (frame.scan.pending > 0) {
        common::msgpack::Unchecked rules;
        if (auto fault = common::msgpack::skip_values(data, frame.scan, rules, &scanned)) {
            const bool never = *fault == common::msgpack::Fault::Reserved || *fault == common::msgpack::Fault::Overflow;
            return never ? ScanOutcome::Invalid : ScanOutcome::NeedMore;
        }
    }
    return frame.scan.position <= data.size() ? ScanOutcome::Complete : ScanOutcome::NeedMore;
}

std::string endpoint_text(const asio::ip::udp::endpoint& ep) {
    std::ostringstream out;
    out << ep;
    return out.str();
}

}  // namespace

Result<void, IoError> RpcSender::queue(Bytes frame, bool reply) const {
    count_->added();
    if (!sender_.send(stream_detail::WriterItem{std::move(frame), reply})) {
        count_->taken();
        return fail(IoError::connection_reset());
    }
    return {};
}

void RpcSender::finish() const { (void)sender_.send(stream_detail::WriterItem{}); }

asio::awaitable<Result<void, IoError>> RpcStream::send_reply(Bytes frame) {
    if (reply_credits) {
        auto credit = co_await reply_credits->recv();
        if (!credit) co_return fail(IoError::connection_reset());
    }
    co_return sender.queue(std::move(frame), reply_credits.has_value());
}

namespace stream {

RpcStream spawn_writer(const asio::any_io_executor& executor, const vask::common::quic::Connection& connection,
                       vask::common::quic::SendStream send, vask::common::quic::RecvStream recv, Bytes preface) {
    auto [tx, rx] = make_queue<stream_detail::WriterItem>();
    auto count = std::make_shared<stream_detail::QueueCount>();
    auto [credits_back, credits] = make_queue<stream_detail::Credit>();
    for (std::size_t k = 0; k < reply_queue_bound; ++k) (void)credits_back.send(stream_detail::Credit{});
    asio::co_spawn(executor,
                   run_writer(endpoint_text(connection.remote_address()), std::move(send), std::move(rx), count,
                              std::move(credits_back), std::move(preface)),
                   asio::detached);
    RpcStream stream(std::move(recv), RpcSender(std::move(tx), std::move(count)));
    stream.reply_credits.emplace(std::move(credits));
    return stream;
}

asio::awaitable<void> run_writer(std::string remote, vask::common::quic::SendStream send,
                                 Receiver<stream_detail::WriterItem> queue,
                                 std::shared_ptr<stream_detail::QueueCount> count,
                                 Sender<stream_detail::Credit> credits, Bytes preface) {
    for (;;) {
        auto item = co_await queue.recv();
        if (!item) break;  // closed and drained
        if (!item->frame) {
            queue.close();  // the finish marker: later sends are refused, queued frames still go out
            continue;
        }
        count->taken();
        Bytes frame = std::move(*item->frame);
        if (!preface.empty()) {
            // One write, so that the signal and the first request share a packet.
            BytesMut joined;
            joined.reserve(preface.size() + frame.size());
            joined.insert(joined.end(), preface.begin(), preface.end());
            joined.insert(joined.end(), frame.begin(), frame.end());
            frame = Bytes(std::move(joined));
            preface = Bytes();
        }
        auto written = co_await send.write(std::move(frame));
        if (!written.ok()) {
            KAVO_LOG(Warn, target, "failed writing to quic stream " + remote + "; " + written.error().text());
            co_return;
        }
        if (item->reply) (void)credits.send(stream_detail::Credit{});
    }
    if (!preface.empty() && !(co_await send.write(std::move(preface))).ok()) co_return;
    (void)send.finish();
}

void add_chunk(RpcStream& stream, Bytes chunk) {
    if (chunk.empty()) return;
    // Bytes that can never form a frame are not kept: the stream yields its end once the peer finishes it.
    ++stream.stats.chunks;
    stream.stats.bytes_received += chunk.size();
    if (stream.scan.invalid) return;
    if (stream.assembling) {
        // The buffer grows geometrically: when it has to move, what it holds is copied once more.
        if (stream.assembly.capacity() - stream.assembly.size() < chunk.size()) {
            const std::size_t wanted = stream.assembly.size() + chunk.size();
            stream.stats.bytes_copied += stream.assembly.size();
            stream.assembly.reserve(std::max(wanted, 2 * stream.assembly.capacity()));
        }
        stream.assembly.insert(stream.assembly.end(), chunk.begin(), chunk.end());
        stream.stats.bytes_copied += chunk.size();
    } else if (stream.pending.empty()) {
        stream.pending = std::move(chunk);
    } else {
        // A frame spans chunks: assemble it in one growing buffer, so each byte is copied a bounded number of
        // times instead of once per chunk that arrives while the frame is incomplete.
        stream.assembly.clear();
        stream.assembly.reserve(2 * (stream.pending.size() + chunk.size()));
        stream.assembly.insert(stream.assembly.end(), stream.pending.begin(), stream.pending.end());
        stream.assembly.insert(stream.assembly.end(), chunk.begin(), chunk.end());
        stream.stats.bytes_copied += stream.pending.size() + chunk.size();
        stream.pending = Bytes();
        stream.assembling = true;
    }
}

Result<std::optional<Bytes>, IoError> take_buffered_message(RpcStream& stream) {
    if (stream.scan.invalid) return std::optional<Bytes>();
    std::span<const std::uint8_t> data =
        stream.assembling ? std::span<const std::uint8_t>(stream.assembly) : stream.pending.span();
    switch (scan_frame(stream.scan, data, stream.stats.bytes_scanned)) {
        case ScanOutcome::Invalid:
            stream.scan.invalid = true;
            stream.pending = Bytes();
            stream.assembly = BytesMut();
            stream.assembling = false;
            return std::optional<Bytes>();
        case ScanOutcome::NeedMore:
            if (stream.scan.scan.position > max_frame_size) {
                return fail(IoError::with(IoError::Kind::InvalidData,
                                          "rpc frame larger than " + std::to_string(max_frame_size) + " bytes"));
            }
            return std::optional<Bytes>();
        case ScanOutcome::Complete: break;
    }
    const std::uint64_t n = stream.scan.scan.position;
    if (stream.assembling) {
        stream.pending = Bytes(std::move(stream.assembly));
        stream.assembly = BytesMut();
        stream.assembling = false;
    }
    Bytes frame = stream.pending.slice(0, n);
    stream.pending.advance(n);
    if (stream.pending.empty()) stream.pending = Bytes();  // let go of the chunk once nothing of it is pending
    stream.scan = FrameScan{};
    return std::optional<Bytes>(std::move(frame));
}

asio::awaitable<Result<std::optional<Bytes>, IoError>> read_message(RpcStream& stream) {
    for (;;) {
        auto buffered = take_buffered_message(stream);
        if (!buffered.ok() || buffered->has_value()) co_return buffered;
        auto chunk = co_await stream.recv.read(64 * 1024);
        if (!chunk.ok()) {
            const auto& e = chunk.error();
            auto kind = e.kind == vask::common::quic::ReadError::Kind::Reset ? IoError::Kind::ConnectionReset
                                                                             : IoError::Kind::Other;
            co_return fail(IoError::with(kind, e.text()));
        }
        if (!chunk->has_value()) co_return std::optional<Bytes>();  // finished: an incomplete frame is dropped
        add_chunk(stream, std::move(**chunk));
    }
}

}  // namespace stream
}  // namespace vask::common::rpc
