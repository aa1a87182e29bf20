// Streams of a QUIC connection: opening and accepting them, reading, writing, finishing, resetting and stopping,
// what happens when the application drops a half, and the credit the peer gets back.
#include "vask/common/net/quic/detail/core.h"

namespace vask::common::quic::detail {

// ---------------------------------------------------------------------------------------------------------------
// Bookkeeping

void ConnectionCore::stream_over_locked(const std::shared_ptr<StreamState>& s) {
    // Marks the stream over for the transport. It leaves both maps, may give its place back to the
    // peer, and every waiter on it is woken to see `closed`.
    s->closed = true;
    // Erasing can drop the map's own reference, which is why `peer_uni_ended_locked` passes a copy
    // of the pointer; the steps below still use `*s`.
    streams_.erase(s->id);
    ready_.erase(s->id);
    // Gives the place back only if `stream_credit_due()` allows it now. Otherwise `accept_stream`
    // calls this again once it has set `accepted`.
    credit_stream_locked(*s);
    // Wakes `stream_read`, `stream_write` and `stream_stopped` so they recheck the state and see
    // the stream closed.
    s->wait->notify_all();
}

void ConnectionCore::credit_stream_locked(StreamState& s) {
    // The work is done only when `stream_credit_due()` holds. `credited` is then set to record
    // that this stream's place has been returned.
    if (!s.stream_credit_due()) return;
    s.credited = true;
    // Bit 0x2 of a QUIC stream id marks a unidirectional stream: ids 2, 3 and 6 count as uni, ids
    // 0, 1 and 4 as bidi.
    if (s.id & 0x2) {
        ++credit_uni_;
    } else {
        ++credit_bidi_;
        ++peer_bidi_allowed_;  // counted at once: the MAX_STREAMS that carries it goes out with the next flush
    }
    // The raised limits reach the peer with the next flush, without waiting for other traffic.
    post_flush_locked();
}

void ConnectionCore::peer_uni_ended_locked(std::int64_t stream_id) {
    // Bidirectional ids and this side's own uni streams return here. Only for a uni stream the
    // peer opened is the end of the peer's sending the end of the whole stream.
    if (!(stream_id & 0x2) || ngtcp2_conn_is_local_stream(conn_, stream_id)) return;
    auto it = streams_.find(stream_id);
    // An unknown id, such as one already over, is ignored, so a repeated call does nothing.
    if (it == streams_.end()) return;
    auto s = it->second;  // the map's reference goes below
    stream_over_locked(s);
}

void ConnectionCore::peer_stopped_locked(std::int64_t stream_id, std::uint64_t code) {
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return;
    auto& s = *it->second;
    // Streams with no send half are skipped, and a second STOP_SENDING is ignored, so only the
    // first code is kept.
    if (!s.has_send || s.stop_sending) return;
    s.stop_sending = code;
    // Leaving `ready_` keeps the flush from sending more of this stream's data. Woken writers then
    // fail with Stopped.
    ready_.erase(stream_id);
    s.wait->notify_all();
}

void ConnectionCore::discard_unread_locked(StreamState& s) {
    // `discard_received` drops the bytes the application has not read and returns their count.
    std::uint64_t unread = s.discard_received();
    // Thrown away counts as consumed: the peer gets the credit back, or the connection's window would shrink for
    // good (also when the stream's end has already arrived and the stream is over for the transport).
    if (unread > 0 && alive_locked()) {
        // The flush drains (id, bytes) pairs, e.g. 300 discarded bytes queue (id, 300), just as a
        // read of 300 bytes would.
        pending_consumed_.emplace_back(s.id, unread);
        post_flush_locked();
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Opening and accepting

asio::awaitable<Result<std::shared_ptr<StreamState>, ConnectionError>> ConnectionCore::open_stream(bool bidi) {
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(mu_);
            // The generation is taken under the lock before trying. A notify that comes after the
            // unlock changes it, and `async_wait_change` then returns at once instead of missing
            // the credit.
            seen = open_wait_->generation();
            if (error_ || !alive_locked()) co_return fail(lost_error_locked());
            std::int64_t id = -1;
            // The library picks the id; no user data is attached to the stream.
            int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                          : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
            if (rv == 0) {
                auto s = std::make_shared<StreamState>(id, /*opened_locally=*/true, bidi, make_wait_point(mu_));
                // Registered before returning, so the transport can find the stream as soon as it
                // is used.
                streams_.emplace(id, s);
                co_return s;
            }
            // STREAM_ID_BLOCKED means the peer's stream limit is used up, so the loop waits for
            // `open_wait_` to change. Any other error fails with the library's error text.
            if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
                co_return fail(ConnectionError{ConnectionError::Kind::TransportError, 0, ngtcp2_strerror(rv)});
            }
        }
        // Waits with the lock released, then retries from the top.
        co_await common::detail::async_wait_change(open_wait_, seen);
    }
}

asio::awaitable<Result<std::shared_ptr<StreamState>, ConnectionError>> ConnectionCore::accept_stream(bool bidi) {
    // The direction picks both the waiter and the queue, so bidi and uni accepts never take each
    // other's streams.
    auto& wait = bidi ? accept_bi_wait_ : accept_uni_wait_;
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(mu_);
            seen = wait->generation();
            auto& queue = bidi ? incoming_bi_ : incoming_uni_;
            // Queued streams are handed out before the connection-lost check, so streams that
            // arrived before the end can still be accepted.
            if (!queue.empty()) {
                auto s = std::move(queue.front());
                queue.pop_front();
                // `accepted` is set before crediting, so a stream that ended while it waited in
                // the queue returns its place now.
                s->accepted = true;
                credit_stream_locked(*s);  // a stream that is already over frees its place now
                co_return s;
            }
            if (error_ || !alive_locked()) co_return fail(lost_error_locked());
        }
        co_await common::detail::async_wait_change(wait, seen);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Sending

asio::awaitable<Result<void, WriteError>> ConnectionCore::stream_write(const std::shared_ptr<StreamState>& s,
                                                                       Bytes data) {
    // The order decides which error wins: a stop code beats this side's own reset or finish, which
    // beat a lost connection, which beats `closed`. For example, code 7 with the connection also
    // lost still gives Stopped(7).
    auto write_error = [&]() -> std::optional<WriteError> {
        if (s->stop_sending) return WriteError{WriteError::Kind::Stopped, *s->stop_sending, {}};
        if (s->send_reset || s->fin_requested) return WriteError{WriteError::Kind::ClosedStream, 0, {}};
        if (error_ || !alive_locked()) return WriteError{WriteError::Kind::ConnectionLost, 0, lost_error_locked()};
        if (s->closed) return WriteError{WriteError::Kind::ClosedStream, 0, {}};
        return std::nullopt;
    };
    // The call returns once the unsent bytes are at or under this limit: with a limit of 64 KiB
    // and 100 KiB queued, it waits until at least 36 KiB has gone out.
    const std::uint64_t limit = send_buffer_limit_;
    {
        std::lock_guard lock(mu_);
        if (auto e = write_error()) co_return fail(*e);
        // Empty data queues nothing but still runs the checks and the buffer wait below.
        if (!data.empty()) {
            s->queue_send(std::move(data));
            // `ready_` tells the flush that this stream has something to send.
            ready_.insert(s->id);
            post_flush_locked();
        }
    }
    // Wait while too much is still unsent.
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(mu_);
            seen = s->wait->generation();
            // Checked before the errors, so a write whose bytes are down to the limit succeeds
            // even if the stream ended meanwhile.
            if (s->unsent() <= limit) co_return Result<void, WriteError>();
            if (auto e = write_error()) {
                // A ClosedStream that comes with `fin_requested` set (for example after
                // `stream_finish` during the wait) counts as success, since the data was queued
                // before the finish. Every other error fails.
                if (e->kind != WriteError::Kind::ClosedStream || !s->fin_requested) co_return fail(*e);
                co_return Result<void, WriteError>();
            }
        }
        co_await common::detail::async_wait_change(s->wait, seen);
    }
}

Result<void, WriteError> ConnectionCore::stream_finish(const std::shared_ptr<StreamState>& s) {
    std::lock_guard lock(mu_);
    // Unlike `stream_write`, a repeated finish or a finish after a reset is reported as
    // ClosedStream before any stop code.
    if (s->fin_requested || s->send_reset) return fail(WriteError{WriteError::Kind::ClosedStream, 0, {}});
    if (s->stop_sending) return fail(WriteError{WriteError::Kind::Stopped, *s->stop_sending, {}});
    if (error_ || !alive_locked()) return fail(WriteError{WriteError::Kind::ConnectionLost, 0, lost_error_locked()});
    // This only asks for the FIN; the flush sends it after the buffered data.
    s->fin_requested = true;
    ready_.insert(s->id);
    post_flush_locked();
    return {};
}

Result<void, WriteError> ConnectionCore::stream_reset(const std::shared_ptr<StreamState>& s, std::uint64_t code) {
    std::lock_guard lock(mu_);
    // A reset is refused after another reset, once the FIN has been sent with nothing left
    // buffered, or on a closed stream. A finish that is requested but not yet sent can still be
    // turned into a reset.
    if (s->send_reset || (s->fin_requested && s->fin_sent && s->send_buf.empty()) || s->closed)
        return fail(WriteError{WriteError::Kind::ClosedStream, 0, {}});
    if (error_ || !alive_locked()) return fail(WriteError{WriteError::Kind::ConnectionLost, 0, lost_error_locked()});
    s->send_reset = true;
    // Leaving `ready_` stops further data from going out. The library is asked to reset the send
    // side with the code converted by `wire_code`.
    ready_.erase(s->id);
    ngtcp2_conn_shutdown_stream_write(conn_, s->id, wire_code(code));
    // Writers blocked in `stream_write` wake up and fail with ClosedStream.
    s->wait->notify_all();
    post_flush_locked();
    return {};
}

// The pointer is taken by value, so the state stays alive across the suspensions. The result is
// the peer's stop code, or nullopt once the send half can no longer be stopped.
asio::awaitable<std::optional<std::uint64_t>> ConnectionCore::stream_stopped(std::shared_ptr<StreamState> s) {
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(mu_);
            seen = s->wait->generation();
            if (s->stop_sending) co_return s->stop_sending;
            // After a reset, after close, after the FIN has gone out with an empty buffer, or when
            // the connection is gone, no stop can come any more.
            if (s->send_reset || s->closed || (s->fin_sent && s->send_buf.empty()) || error_ || !alive_locked())
                co_return std::nullopt;
        }
        co_await common::detail::async_wait_change(s->wait, seen);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Receiving

asio::awaitable<Result<std::optional<Bytes>, ReadError>> ConnectionCore::stream_read(std::shared_ptr<StreamState> s,
                                                                                     std::size_t max) {
    // A zero `max` becomes 1, so at least one byte is asked of `take_received`.
    if (max == 0) max = 1;
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(mu_);
            seen = s->wait->generation();
            // After `stream_stop`, reads fail even if bytes had arrived, because those bytes were
            // discarded.
            if (s->recv_stopped) co_return fail(ReadError{ReadError::Kind::ClosedStream, 0, {}});
            // Data comes before the end or a reset, so bytes that arrived before either are still
            // delivered.
            if (auto chunk = s->take_received(max)) {
                // Each chunk read is reported as consumed, e.g. 1000 bytes queue (id, 1000), and
                // the flush gives the peer that credit back.
                pending_consumed_.emplace_back(s->id, chunk->size());
                post_flush_locked();
                co_return std::optional<Bytes>(std::move(*chunk));
            }
            if (s->recv_fin) {
                // An empty optional means end of stream. `recv_eof_read` lets
                // `stream_dropped_recv` skip stopping a stream that was read to its end.
                s->recv_eof_read = true;
                co_return std::optional<Bytes>();
            }
            // A reset is reported only once no data is left to take.
            if (s->recv_reset) co_return fail(ReadError{ReadError::Kind::Reset, *s->recv_reset, {}});
            if (error_ || !alive_locked())
                co_return fail(ReadError{ReadError::Kind::ConnectionLost, 0, lost_error_locked()});
        }
        co_await common::detail::async_wait_change(s->wait, seen);
    }
}

Result<void, ReadError> ConnectionCore::stream_stop(const std::shared_ptr<StreamState>& s, std::uint64_t code) {
    std::lock_guard lock(mu_);
    // A second stop fails as ClosedStream.
    if (s->recv_stopped) return fail(ReadError{ReadError::Kind::ClosedStream, 0, {}});
    s->recv_stopped = true;
    // Unread bytes are dropped and credited back, and blocked readers wake up to fail.
    discard_unread_locked(*s);
    s->wait->notify_all();
    // STOP_SENDING goes out only while the connection lives and the peer's side has not already
    // ended by FIN, reset or close, since an ended side has nothing left to stop.
    if (alive_locked() && !s->closed && !s->recv_fin && !s->recv_reset) {
        ngtcp2_conn_shutdown_stream_read(conn_, s->id, wire_code(code));
        post_flush_locked();
    }
    return {};
}

// ---------------------------------------------------------------------------------------------------------------
// Dropped halves

void ConnectionCore::stream_dropped_send(const std::shared_ptr<StreamState>& s) {
    std::lock_guard lock(mu_);
    // Dropping the send half ends it with a FIN unless it already ended, was stopped, the stream
    // is closed or the connection is gone.
    if (s->fin_requested || s->send_reset || s->stop_sending || !alive_locked() || s->closed) return;
    s->fin_requested = true;
    ready_.insert(s->id);
    post_flush_locked();
}

void ConnectionCore::stream_dropped_recv(const std::shared_ptr<StreamState>& s) {
    {
        std::lock_guard lock(mu_);
        // Nothing to do after a stop or once the end has been read.
        if (s->recv_stopped || s->recv_eof_read) return;
        if (s->recv_reset || s->closed || s->recv_fin || !alive_locked()) {
            // Nothing to stop any more; only the unread bytes are left to account for.
            discard_unread_locked(*s);
            return;
        }
    }
    (void)stream_stop(s, 0);
}

}  // namespace vask::common::quic::detail
