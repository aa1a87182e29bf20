// Unreliable datagrams of a QUIC connection: the bounded queue of outgoing datagrams (the flush takes them from
// it, io.cpp), the largest payload the path takes, and reading received datagrams.
#include "vask/common/net/quic/detail/core.h"

namespace vask::common::quic::detail {

std::optional<std::size_t> ConnectionCore::max_datagram_size_locked() const {
    if (!conn_ || !datagrams_enabled_ || !one_rtt_locked()) return std::nullopt;
    const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_);
    if (!rp || rp->max_datagram_frame_size == 0) return std::nullopt;
    std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(conn_);
    // Short header (1 + DCID + up to 4 packet-number bytes), AEAD tag, frame type and a 2-byte length.
    std::size_t overhead = 1 + dcid->datalen + 4 + 16 + 1 + 2;
    if (path <= overhead) return std::nullopt;
    std::size_t by_path = path - overhead;
    std::size_t by_peer =
        rp->max_datagram_frame_size > 3 ? static_cast<std::size_t>(rp->max_datagram_frame_size - 3) : 0;
    return std::min(by_path, by_peer);
}

std::optional<std::size_t> ConnectionCore::max_datagram_size() const {
    std::lock_guard lock(mu_);
    if (error_) return std::nullopt;
    return max_datagram_size_locked();
}

Result<void, SendDatagramError> ConnectionCore::send_datagram(Bytes data) {
    std::lock_guard lock(mu_);
    if (error_ || !alive_locked()) return fail(SendDatagramError::ConnectionLost);
    if (!datagrams_enabled_) return fail(SendDatagramError::Disabled);
    if (one_rtt_locked()) {
        auto max = max_datagram_size_locked();
        if (!max) return fail(SendDatagramError::UnsupportedByPeer);
        if (data.size() > *max) return fail(SendDatagramError::TooLarge);
    }
    dgram_out_.push_back(QueuedDatagram{std::move(data), Clock::now()});
    // The newest ones are worth more.
    while (dgram_out_.size() > max_queued_datagrams_) drop_front_datagram_locked();
    post_flush_locked();
    return {};
}

void ConnectionCore::drop_front_datagram_locked() {
    dgram_out_.pop_front();
    ++dropped_datagrams_;
}

bool ConnectionCore::datagram_ready_locked() {
    if (dgram_out_.empty() || !datagrams_enabled_ || !one_rtt_locked()) return false;
    const auto stale = flush_now_ - max_datagram_age_;
    while (!dgram_out_.empty()) {
        const auto& front = dgram_out_.front();
        // Too old to be of use, or (queued before the handshake) too large for this path: it never goes.
        if (front.queued >= stale && flush_max_datagram_ && front.data.size() <= *flush_max_datagram_) return true;
        drop_front_datagram_locked();
    }
    return false;
}

asio::awaitable<Result<Bytes, ConnectionError>> ConnectionCore::read_datagram() {
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(mu_);
            seen = datagram_wait_->generation();
            if (!dgram_in_.empty()) {
                Bytes b = std::move(dgram_in_.front());
                dgram_in_.pop_front();
                co_return b;
            }
            if (error_ || !alive_locked()) co_return fail(lost_error_locked());
        }
        co_await common::detail::async_wait_change(datagram_wait_, seen);
    }
}

}  // namespace vask::common::quic::detail
