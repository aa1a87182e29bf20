#include "vask/common/rpc/quic.h"

#include <algorithm>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "vask/common/log.h"

namespace vask::common::rpc {

namespace {

constexpr const char* target = "vask_common::rpc::quic";

using quic_detail::FrameScan;

std::uint64_t read_be(const std::uint8_t* p, unsigned n) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

enum class ScanOutcome { Complete, NeedMore, Invalid };

// Steps over MessagePack values from where the scan stopped, as far as the data allows. A value whose header
// (marker and length field) is cut off is looked at again from its marker once more bytes are there; a body is
// stepped over without being present, so the scan then waits until the data reaches its end.
ScanOutcome scan_frame(FrameScan& scan, std::span<const std::uint8_t> data, std::uint64_t& scanned) {
    const std::uint64_t size = data.size();
    for (;;) {
        if (scan.values == 0) return scan.position <= size ? ScanOutcome::Complete : ScanOutcome::NeedMore;
        if (scan.position >= size) return ScanOutcome::NeedMore;
        const std::uint8_t* p = data.data() + scan.position;
        const std::uint64_t left = size - scan.position;
        const std::uint8_t b = p[0];
        std::uint64_t header = 1, body = 0, nested = 0;
        auto length_field = [&](unsigned n, unsigned extra) -> bool {
            if (left < 1 + n) return false;
            header = 1 + n + extra;
            body = read_be(p + 1, n);
            return true;
        };
        if (b <= 0x7F || b >= 0xE0 || b == 0xC0 || b == 0xC2 || b == 0xC3) {
        } else if (b >= 0x80 && b <= 0x8F) {
            nested = 2u * (b & 0x0F);
        } else if (b >= 0x90 && b <= 0x9F) {
            nested = b & 0x0F;
        } else if (b >= 0xA0 && b <= 0xBF) {
            body = b & 0x1F;
        } else {
            switch (b) {
                case 0xC1: return ScanOutcome::Invalid;
                case 0xC4: case 0xD9: if (!length_field(1, 0)) return ScanOutcome::NeedMore; break;
                case 0xC5: case 0xDA: if (!length_field(2, 0)) return ScanOutcome::NeedMore; break;
                case 0xC6: case 0xDB: if (!length_field(4, 0)) return ScanOutcome::NeedMore; break;
                case 0xC7: if (!length_field(1, 1)) return ScanOutcome::NeedMore; break;
                case 0xC8: if (!length_field(2, 1)) return ScanOutcome::NeedMore; break;
                case 0xC9: if (!length_field(4, 1)) return ScanOutcome::NeedMore; break;
                case 0xCC: case 0xD0: body = 1; break;
                case 0xCD: case 0xD1: body = 2; break;
                case 0xCA: case 0xCE: case 0xD2: body = 4; break;
                case 0xCB: case 0xCF: case 0xD3: body = 8; break;
                case 0xD4: body = 2; break;
                case 0xD5: body = 3; break;
                case 0xD6: body = 5; break;
                case 0xD7: body = 9; break;
                case 0xD8: body = 17; break;
                case 0xDC: if (left < 3) return ScanOutcome::NeedMore; header = 3; nested = read_be(p + 1, 2); break;
                case 0xDD: if (left < 5) return ScanOutcome::NeedMore; header = 5; nested = read_be(p + 1, 4); break;
                case 0xDE: if (left < 3) return ScanOutcome::NeedMore; header = 3; nested = 2 * read_be(p + 1, 2); break;
                case 0xDF: if (left < 5) return ScanOutcome::NeedMore; header = 5; nested = 2 * read_be(p + 1, 4); break;
                default: return ScanOutcome::Invalid;
            }
        }
        // Positions stay far below 2^64: a body is at most 2^32 bytes and frames are capped well below that.
        scanned += header;
        scan.position += header + body;
        scan.values = scan.values - 1 + nested;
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
