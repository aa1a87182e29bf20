#include "vask/common/rpc/quic.h"

#include <algorithm>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "vask/common/log.h"
#include "vask/common/rpc/msgpack.h"

namespace vask::common::rpc {

namespace {

constexpr const char* target = "vask_common::rpc::quic";

using quic_detail::FrameScan;

enum class ScanOutcome { Complete, NeedMore, Invalid };

// Steps over MessagePack values from where the scan stopped, as far as the data allows. A value whose header
// (marker and length field) is cut off is looked at again from its marker once more bytes are there; a body is
// stepped over without being present, so the scan then waits until the data reaches its end.
ScanOutcome scan_frame(FrameScan& scan, std::span<const std::uint8_t> data, std::uint64_t& scanned) {
    using msgpack::ValueHead;
    const std::uint64_t size = data.size();
    for (;;) {
        if (scan.values == 0) return scan.position <= size ? ScanOutcome::Complete : ScanOutcome::NeedMore;
        if (scan.position >= size) return ScanOutcome::NeedMore;
        const ValueHead head = msgpack::value_head(data.subspan(static_cast<std::size_t>(scan.position)));
        if (head.status == ValueHead::Status::Reserved) return ScanOutcome::Invalid;
        if (head.status == ValueHead::Status::CutField) return ScanOutcome::NeedMore;
        // Positions stay far below 2^64: a body is at most 2^32 bytes and frames are capped well below that.
        scanned += head.header;
        scan.position += head.header + head.body;
        scan.values = scan.values - 1 + head.nested;
    }
}

std::string endpoint_text(const asio::ip::udp::endpoint& ep) {
    std::ostringstream out;
    out << ep;
    return out.str();
}

}  // namespace

Result<void, IoError> RpcSender::send(Bytes frame) const {
    if (!sender_.send(quic_detail::WriterItem(std::move(frame)))) return fail(IoError::connection_reset());
    return {};
}

void RpcSender::finish() const { (void)sender_.send(quic_detail::WriterItem()); }

namespace quic {

RpcStream spawn_writer(const asio::any_io_executor& executor, const vask::common::quic::Connection& connection,
                       vask::common::quic::SendStream send, vask::common::quic::RecvStream recv) {
    auto [tx, rx] = make_queue<quic_detail::WriterItem>();
    asio::co_spawn(executor, run_writer(endpoint_text(connection.remote_address()), std::move(send), std::move(rx)),
                   asio::detached);
    return RpcStream(std::move(recv), RpcSender(std::move(tx)));
}

asio::awaitable<void> run_writer(std::string remote, vask::common::quic::SendStream send,
                                 Receiver<quic_detail::WriterItem> queue) {
    for (;;) {
        auto item = co_await queue.recv();
        if (!item) break;  // closed and drained
        if (!item->has_value()) {
            queue.close();  // the finish marker: later sends are refused, queued frames still go out
            continue;
        }
        auto written = co_await send.write(std::move(**item));
        if (!written.ok()) {
            KAVO_LOG(Warn, target, "failed writing to quic stream " + remote + "; " + written.error().text());
            co_return;
        }
    }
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
            if (stream.scan.position > max_frame_size) {
                return fail(IoError::with(IoError::Kind::InvalidData,
                                          "rpc frame larger than " + std::to_string(max_frame_size) + " bytes"));
            }
            return std::optional<Bytes>();
        case ScanOutcome::Complete: break;
    }
    const std::uint64_t n = stream.scan.position;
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

}  // namespace quic
}  // namespace vask::common::rpc
