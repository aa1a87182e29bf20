// The per-stream buffers of the QUIC transport: reading received chunks, releasing acknowledged ones, and
// gathering unsent bytes for ngtcp2.
#include "vask/common/net/quic/detail/stream_state.h"

namespace vask::common::quic::detail {

// A unidirectional stream can only send when we opened it, and can only receive when the peer
// opened it.
StreamState::StreamState(std::int64_t stream_id, bool opened_locally, bool bidi,
                         std::shared_ptr<WaitPoint> wait_point)
    : id(stream_id), local(opened_locally), has_send(bidi || opened_locally), has_recv(bidi || !opened_locally),
      wait(std::move(wait_point)) {}

std::optional<Bytes> StreamState::take_received(std::size_t max) {
    if (recv_chunks.empty()) return std::nullopt;
    Bytes& front = recv_chunks.front();
    // A chunk that fits is moved out whole. A larger one is split: with a 100-byte front and max
    // 40, 40 bytes are returned and 60 stay at the front.
    if (front.size() <= max) {
        Bytes out = std::move(front);
        recv_chunks.pop_front();
        return out;
    }
    Bytes out = front.slice(0, max);
    front.advance(max);
    return out;
}

std::uint64_t StreamState::discard_received() {
    std::uint64_t n = 0;
    for (const auto& c : recv_chunks) n += c.size();
    recv_chunks.clear();
    return n;
}

void StreamState::queue_send(Bytes data) {
    // total_offset grows here, so it is always the stream offset just past the last queued byte.
    total_offset += data.size();
    send_buf.push_back(std::move(data));
}

void StreamState::release_acked(std::uint64_t acked_end) {
    // Only whole chunks are released. With send_buf_offset 0, chunks of 100 and 50 bytes, and
    // acked_end 120, the first is dropped and the offset becomes 100, while the second stays until
    // byte 150 is acknowledged.
    while (!send_buf.empty() && send_buf_offset + send_buf.front().size() <= acked_end) {
        send_buf_offset += send_buf.front().size();
        send_buf.pop_front();
    }
}

std::size_t StreamState::gather_unsent(std::span<ngtcp2_vec> iov, bool& reaches_end) const {
    std::size_t n = 0;
    std::uint64_t pos = send_buf_offset;
    for (const auto& chunk : send_buf) {
        std::uint64_t end = pos + chunk.size();
        // Chunks wholly below sent_offset are skipped. For a chunk that straddles it, skip trims
        // the sent part: pos 100, size 50 and sent_offset 130 give skip 30 and a 20-byte entry.
        if (end > sent_offset) {
            // When iov is full, pos stays at this chunk's start, so reaches_end comes out false
            // and FIN is held back.
            if (n == iov.size()) break;
            std::uint64_t skip = sent_offset > pos ? sent_offset - pos : 0;
            iov[n++] = ngtcp2_vec{const_cast<std::uint8_t*>(chunk.data()) + skip,
                                  static_cast<std::size_t>(chunk.size() - skip)};
        }
        pos = end;
    }
    reaches_end = pos >= total_offset;
    return n;
}

void StreamState::mark_written(std::uint64_t n, bool with_fin) {
    sent_offset += n;
    // FIN counts as sent only when these bytes bring sent_offset up to everything queued.
    if (with_fin && sent_offset == total_offset) fin_sent = true;
}

}  // namespace vask::common::quic::detail
