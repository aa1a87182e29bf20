// The life of a QUIC connection from the handshake to its end: closing with an application code, the closing
// period (our CONNECTION_CLOSE repeated while the peer still sends), draining after the peer's close, failures,
// and waking everyone who waits when it is over.
#include <asio/post.hpp>

#include "vask/common/net/quic/detail/core.h"

namespace vask::common::quic::detail {

// Returns `reason` unchanged when it fits in kMaxCloseReason bytes. Otherwise it cuts it to at
// most that many bytes without splitting a UTF-8 character. The result is a view into the caller's
// storage, so it is valid only as long as `reason` is.
std::string_view close_reason_text(std::string_view reason) {
    if (reason.size() <= kMaxCloseReason) return reason;
    // Starts at the first byte that would be dropped and steps back while that byte is a UTF-8
    // continuation byte (10xxxxxx), so the cut lands on a lead byte. Say the limit were 4 and the
    // reason were "ab" plus a 3-byte character: bytes 4 and 3 are continuations and byte 2 is the
    // lead, so end becomes 2 and "ab" is kept.
    std::size_t end = kMaxCloseReason;
    while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xC0) == 0x80) --end;  // not inside a character
    return reason.substr(0, end);
}

// Waits until the connection reaches 1-RTT or has an error. The error is checked first, so a
// connection closed by `close` (which sets error_ at once) fails here even after 1-RTT.
asio::awaitable<Result<void, ConnectionError>> ConnectionCore::handshake() {
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(mu_);
            // The generation is read under the lock before the checks. A notify that arrives
            // between the checks and the wait still bumps it, so async_wait_change returns at once
            // instead of missing the wake-up.
            seen = state_wait_->generation();
            if (error_) co_return fail(*error_);
            if (one_rtt_locked()) co_return Result<void, ConnectionError>();
        }
        co_await common::detail::async_wait_change(state_wait_, seen);
    }
}

// Wakes every waiter: connection state, open, accept, datagrams, each stream in streams_, and the
// peer streams not yet accepted. It must be called with mu_ held. Waiters re-check state under the
// lock, so extra wake-ups are harmless.
void ConnectionCore::notify_everyone_locked() {
    state_wait_->notify_all();
    open_wait_->notify_all();
    accept_bi_wait_->notify_all();
    accept_uni_wait_->notify_all();
    datagram_wait_->notify_all();
    for (auto& [id, s] : streams_) s->wait->notify_all();
    for (auto& s : incoming_bi_) s->wait->notify_all();
    for (auto& s : incoming_uni_) s->wait->notify_all();
}

// Maps an ngtcp2 library error to a TransportError with the inferred QUIC code and the library's
// message, and always asks for a CONNECTION_CLOSE that carries it.
void ConnectionCore::fail_with_liberr_locked(int liberr) {
    fail_locked(ConnectionError{ConnectionError::Kind::TransportError,
                                ngtcp2_err_infer_quic_transport_error_code(liberr), ngtcp2_strerror(liberr)},
                true, liberr);
}

// Does nothing once the connection is no longer alive. The first error recorded wins and later
// ones never overwrite it. With send_close and a live conn_, the close carries the library's TLS
// alert for NGTCP2_ERR_CRYPTO, a code derived from any other non-zero liberr, or the default when
// liberr is 0. Without them the connection ends at once and the peer is not told.
void ConnectionCore::fail_locked(ConnectionError error, bool send_close, int liberr) {
    if (!alive_locked()) return;
    if (!error_) error_ = std::move(error);
    if (send_close && conn_) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        if (liberr == NGTCP2_ERR_CRYPTO) {
            ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_),
                                                                        nullptr, 0);
        } else if (liberr != 0) {
            ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
        }
        enter_closing_locked(ccerr);
    } else {
        terminate_locked();
    }
}

// Callers set error_ first, so the waiters woken here already see why. If the library is already
// closing or draining, or there is no conn_, no further close can be written and the connection
// ends at once.
void ConnectionCore::enter_closing_locked(const ngtcp2_connection_close_error& ccerr) {
    notify_everyone_locked();
    if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) {
        terminate_locked();
        return;
    }
    ngtcp2_pkt_info pi{};
    std::array<std::uint8_t, kMaxPacket> buf;
    ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, nullptr, &pi, buf.data(), buf.size(), &ccerr, now_ts());
    // Zero bytes or a negative library error leave nothing to send or repeat, so the closing
    // period is skipped.
    if (n <= 0) {
        terminate_locked();
        return;
    }
    // The close packet is kept as bytes so the same packet can be sent again later without asking
    // the library.
    close_packet_.assign(buf.data(), buf.data() + n);
    phase_ = Phase::Closing;
    read_pause_.cancel();  // what the peer still sends is answered from now on, not after a pause
    closing_rx_ = 0;
    close_reply_at_ = 1;
    last_close_sent_ = Clock::now();
    close_pto_ = std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn_));
    // A packet parked for a blocked socket is dropped, so the close goes out next instead of
    // behind stale data.
    write_blocked_ = false;
    parked_packet_.clear();
    send_packet_locked(close_packet_.data(), close_packet_.size());
    // The closing period lasts three PTOs: a PTO of 100 ms gives a deadline 300 ms from now.
    closing_deadline_ = Clock::now() + std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_));
    arm_timer_locked();
}

// Waiters are notified after phase_ is set, so they wake to see Draining. Nothing is sent in this
// phase; the connection only waits out three PTOs.
void ConnectionCore::enter_draining_locked() {
    phase_ = Phase::Draining;
    notify_everyone_locked();
    closing_deadline_ = Clock::now() + std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_));
    arm_timer_locked();
}

// Idempotent. If nothing failed first, the reason becomes LocallyClosed. Cancelling the timer, the
// read pause and the socket's pending operations ends the asynchronous loops still running on
// them.
void ConnectionCore::terminate_locked() {
    if (phase_ == Phase::Closed) return;
    if (!error_) error_ = ConnectionError{ConnectionError::Kind::LocallyClosed, 0, ""};
    phase_ = Phase::Closed;
    notify_everyone_locked();
    timer_.cancel();
    timer_armed_ = false;
    read_pause_.cancel();
    socket_.cancel();
    // The ngtcp2 and TLS objects stay until the core is destroyed: handles may still ask for statistics.
}

// The flag is cleared before writing, so the held Finished goes out at most once. A write that
// yields no bytes or an error sends nothing and is not retried.
void ConnectionCore::send_held_finish_locked() {
    if (!hold_for_streams_) return;
    hold_for_streams_ = false;
    // Our Finished first, alone: an application close can only travel as such once the handshake is done.
    ngtcp2_pkt_info pi{};
    std::array<std::uint8_t, kMaxPacket> buf;
    ngtcp2_ssize n = ngtcp2_conn_write_pkt(conn_, nullptr, &pi, buf.data(), buf.size(), now_ts());
    if (n > 0) send_packet_locked(buf.data(), static_cast<std::size_t>(n));
}

// May be called from any thread. Only the first call of `close` or `abandon` counts. The reason is
// truncated and copied into an owned string, and the code passes through wire_code, before
// anything is posted. The shared pointer keeps the core alive until the posted work runs.
void ConnectionCore::close(std::uint64_t code, std::string_view reason) {
    std::lock_guard lock(mu_);
    if (close_requested_) return;
    close_requested_ = true;
    std::string text(close_reason_text(reason));
    code = wire_code(code);
    asio::post(ex_, [self = shared_from_this(), code, text] {
        std::lock_guard inner(self->mu_);
        // The connection may have ended between the post and this run; then no close is written.
        if (!self->alive_locked()) return;
        if (!self->error_) self->error_ = ConnectionError{ConnectionError::Kind::LocallyClosed, 0, ""};
        self->send_held_finish_locked();
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_application_error(
            &ccerr, code, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        self->enter_closing_locked(ccerr);
    });
    // Waiters learn at once that the connection is gone.
    if (!error_ && alive_locked()) error_ = ConnectionError{ConnectionError::Kind::LocallyClosed, 0, ""};
    // This post only wakes waiters, so they see the error_ set just above.
    asio::post(ex_, [self = shared_from_this()] {
        std::lock_guard inner(self->mu_);
        self->notify_everyone_locked();
    });
}

// Unlike `close`, this sends a single CONNECTION_CLOSE with application code 0 and no reason, then
// ends at once. It shares close_requested_ with `close`, so whichever is called first decides.
// error_ is set even when the connection already ended, so `closed` still resolves.
void ConnectionCore::abandon() {
    std::lock_guard lock(mu_);
    if (close_requested_) return;
    close_requested_ = true;
    asio::post(ex_, [self = shared_from_this()] {
        std::lock_guard inner(self->mu_);
        if (!self->error_) self->error_ = ConnectionError{ConnectionError::Kind::LocallyClosed, 0, ""};
        if (!self->alive_locked()) return;
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
        self->send_held_finish_locked();
        // Tell the server once, then go without waiting for the closing period.
        ngtcp2_pkt_info pi{};
        std::array<std::uint8_t, kMaxPacket> buf;
        ngtcp2_ssize n = ngtcp2_conn_write_connection_close(self->conn_, nullptr, &pi, buf.data(), buf.size(),
                                                            &ccerr, now_ts());
        // A failed write still terminates; the peer then learns of the end only through its own
        // time-outs.
        if (n > 0) self->send_packet_locked(buf.data(), static_cast<std::size_t>(n));
        self->terminate_locked();
    });
}

// Returns nullopt while the connection is alive and no close was requested. If a close was
// requested but no error is recorded yet, it returns a default ConnectionError.
std::optional<ConnectionError> ConnectionCore::close_reason() const {
    std::lock_guard lock(mu_);
    if (alive_locked() && !close_requested_) return std::nullopt;
    return error_.value_or(ConnectionError{});
}

// Resolves as soon as error_ is set, which `close` does without waiting for the executor. It uses
// the same generation check as `handshake`, so no wake-up is lost.
asio::awaitable<ConnectionError> ConnectionCore::closed() {
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(mu_);
            seen = state_wait_->generation();
            if (error_) co_return *error_;
        }
        co_await common::detail::async_wait_change(state_wait_, seen);
    }
}

}  // namespace vask::common::quic::detail
