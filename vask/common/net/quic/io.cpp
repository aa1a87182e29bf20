// Driving a QUIC connection: the receive loop, the timer, and the flush that is the only writer of packets.
// The flush sends each packet with a synchronous non-blocking send, parks on a full socket buffer, caps the
// packets of one run and posts the rest; when stream data and datagrams both wait, packets take turns at which
// kind goes first, so neither can starve the other.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <gnutls/gnutls.h>

#include "vask/common/net/quic/detail/core.h"
#include "vask/common/net/quic/detail/udp_receive.h"

namespace vask::common::quic::detail {

// ---------------------------------------------------------------------------------------------------------------
// Receiving

asio::awaitable<void> ConnectionCore::receive_loop(std::shared_ptr<ConnectionCore> keep) {
    (void)keep;
    {
        std::lock_guard lock(mu_);
        io_thread_ = std::this_thread::get_id();
    }
    bool busy = false;  // a steady flow: pause, then read whatever came meanwhile (see kBusyReadPause)
    bool backlog = false;  // the last pass stopped at its limit: more is waiting, read on without a pause
    Clock::time_point window_start{};
    int window_packets = 0;
    for (;;) {
        std::error_code ec;
        {
            std::lock_guard lock(mu_);
            if (phase_ == Phase::Closed) co_return;
            if (busy) {
                // The loop reads on its own schedule now: each datagram's wake-up would find nothing to do. A
                // socket that waits to write stays in the reactor (its wait would end).
                if (!write_blocked_) socket_.quiet_down();
            } else if (!socket_.attend(ec)) {
                fail_locked(ConnectionError{ConnectionError::Kind::TransportError, 0, "socket error: " + ec.message()},
                            false);
                co_return;
            }
        }
        std::optional<ngtcp2_tstamp> held_since;  // when we began to hold packets back on purpose
        if (busy && backlog) {
            held_since = now_ts();
            co_await asio::post(ex_, asio::use_awaitable);  // the thread's other work first
        } else if (busy) {
            held_since = now_ts();
            read_pause_.expires_after(kBusyReadPause);
            co_await read_pause_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            ec.clear();  // cancelled by the end of the connection, seen below
        } else {
            co_await socket_.async_wait(asio::ip::udp::socket::wait_read,
                                        asio::redirect_error(asio::use_awaitable, ec));
        }
        const ReadClock clock = ReadClock::read();
        // Woken for what came, nothing was held back on purpose: the wake-up stands in.
        const ngtcp2_tstamp held_from = held_since.value_or(clock.now);
        std::lock_guard lock(mu_);
        if (phase_ == Phase::Closed) co_return;
        if (ec) {
            if (ec == asio::error::operation_aborted) continue;
            fail_locked(ConnectionError{ConnectionError::Kind::TransportError, 0, "socket error: " + ec.message()},
                        false);
            co_return;
        }
        int packets = 0;
        for (int i = 0; i < kMaxPacketsPerRead && phase_ != Phase::Closed; ++i) {
            ReceivedDatagram d = receive_datagram(socket_.native(), rx_buf_.data(), rx_buf_.size(), clock);
            if (d.size < 0) {
                if (d.error == EAGAIN || d.error == EWOULDBLOCK) break;
                // ICMP errors (port unreachable) surface here on Linux: ignore, the handshake time-out decides.
                if (d.error == ECONNREFUSED) continue;
                break;
            }
            const auto n = static_cast<std::size_t>(d.size);
            ++packets;
            ++udp_rx_datagrams_;
            udp_rx_bytes_ += n;
            if (n == 0) continue;  // no QUIC packet is empty; the library must not see one
            if (drop_rx_every_ && ++rx_counter_ % drop_rx_every_ == 0) continue;
            asio::ip::udp::endpoint from;
            if (d.from_len > from.capacity()) continue;
            std::memcpy(from.data(), &d.from, d.from_len);
            from.resize(d.from_len);
            // Without the kernel's stamp, the time the loop began to hold the packet back stands in for it.
            process_packet_locked(rx_buf_.data(), n, from, Arrival{d.arrived != 0 ? d.arrived : held_from, held_from});
        }
        if (packets > 0) ++read_passes_;
        backlog = packets >= kMaxPacketsPerRead;
        if (phase_ != Phase::Established) {
            busy = false;
        } else if (busy) {
            busy = packets >= 2;
        } else if (packets > 0) {
            const auto now = Clock::now();
            if (now - window_start >= kBusyWindow) {
                window_start = now;
                window_packets = 0;
            }
            window_packets += packets;
            busy = window_packets >= kBusyPackets;
        }
        apply_credits_locked();
        flush_locked();
    }
}

void ConnectionCore::process_packet_locked(const std::uint8_t* data, std::size_t len,
                                           const asio::ip::udp::endpoint& from, Arrival arrival) {
    if (!conn_) return;
    if (from != remote_) return;  // an attempt only ever talks to its one address
    if (phase_ == Phase::Draining || phase_ == Phase::Closed) return;
    if (phase_ == Phase::Closing) {
        // The peer has not seen our CONNECTION_CLOSE yet: send it again, on the 1st, 2nd, 4th, 8th, ... packet
        // received, so that a flood is not answered in kind, and on any packet that comes half a PTO or more after
        // our last one (the peer's probes). A fixed 100 ms limit could outlast the whole closing period on a fast
        // path and never repeat it.
        auto now = Clock::now();
        bool due = ++closing_rx_ >= close_reply_at_;
        if (due) close_reply_at_ *= 2;
        if (!close_packet_.empty() && (due || now - last_close_sent_ >= close_pto_ / 2)) {
            last_close_sent_ = now;
            send_packet_locked(close_packet_.data(), close_packet_.size());
        }
        return;
    }
    ngtcp2_pkt_info pi{};
    // The library takes this as the packet's receive time: the ACK Delay it states counts from here.
    const ngtcp2_tstamp ts = std::max({arrival.arrived, arrival.held_from, library_clock_});
    library_clock_ = ts;
    int rv = ngtcp2_conn_read_pkt(conn_, &path_, &pi, data, len, ts);
    if (rv == 0) {
        if (unacked_rx_count_ < unacked_rx_.size()) unacked_rx_[unacked_rx_count_++] = {ts, arrival.arrived};
        update_congestion_locked();
        return;
    }
    switch (rv) {
        case NGTCP2_ERR_DRAINING: {
            if (stateless_reset_) {
                error_ = ConnectionError{ConnectionError::Kind::Reset, 0, ""};
            } else {
                ngtcp2_connection_close_error ccerr;
                ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
                ConnectionError e;
                e.code = ccerr.error_code;
                e.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
                e.kind = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                             ? ConnectionError::Kind::ApplicationClosed
                             : ConnectionError::Kind::ConnectionClosed;
                error_ = e;
            }
            enter_draining_locked();
            return;
        }
        case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
        case NGTCP2_ERR_VERSION_NEGOTIATION_FAILURE:
            fail_locked(ConnectionError{ConnectionError::Kind::VersionMismatch, 0, ""}, false);
            return;
        case NGTCP2_ERR_DROP_CONN:
            fail_locked(ConnectionError{ConnectionError::Kind::TransportError, 0, "connection dropped"}, false);
            return;
        case NGTCP2_ERR_DISCARD_PKT:
        case NGTCP2_ERR_DECRYPT:
            return;
        case NGTCP2_ERR_CRYPTO: {
            std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
            const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
            fail_locked(ConnectionError{ConnectionError::Kind::TransportError, 0x100u + alert,
                                        name ? std::string(name) : std::string("TLS alert")},
                        true, rv);
            return;
        }
        default:
            fail_with_liberr_locked(rv);
            return;
    }
}

void ConnectionCore::apply_credits_locked() {
    if (!alive_locked()) {
        pending_consumed_.clear();
        return;
    }
    for (auto [id, n] : pending_consumed_) {
        ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
        ngtcp2_conn_extend_max_offset(conn_, n);
    }
    pending_consumed_.clear();
    if (credit_bidi_) ngtcp2_conn_extend_max_streams_bidi(conn_, credit_bidi_);
    if (credit_uni_) ngtcp2_conn_extend_max_streams_uni(conn_, credit_uni_);
    credit_bidi_ = credit_uni_ = 0;
}

void ConnectionCore::update_congestion_locked() {
    // ngtcp2 has no counter of congestion events; each one moves the start of the recovery period.
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn_, &st);
    if (st.congestion_recovery_start_ts != last_recovery_start_) {
        if (st.congestion_recovery_start_ts != UINT64_MAX) ++congestion_events_;
        last_recovery_start_ = st.congestion_recovery_start_ts;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Timer

void ConnectionCore::on_timer() {
    std::lock_guard lock(mu_);
    timer_armed_ = false;
    ++timer_wakeups_;
    timer_lateness_ = std::max(timer_lateness_, Clock::now() - timer_at_);
    const bool brief = timer_at_ - timer_set_at_ <= kPacingSlack;
    if (phase_ == Phase::Closed || !conn_) return;
    if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
        if (Clock::now() >= closing_deadline_) {
            terminate_locked();
        } else {
            arm_timer_locked();
        }
        return;
    }
    if (!handle_expiry_locked(now_ts())) return;
    timer_flush_ = true;
    const std::uint64_t written = timer_packets_;
    flush_locked();
    timer_flush_ = false;
    if (brief && timer_packets_ == written) ++brief_idle_timer_wakeups_;
}

bool ConnectionCore::handle_expiry_locked(ngtcp2_tstamp ts) {
    library_clock_ = std::max(library_clock_, ts);
    int rv = ngtcp2_conn_handle_expiry(conn_, ts);
    if (rv != 0) {
        if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
            fail_locked(ConnectionError{ConnectionError::Kind::TimedOut, 0, ""}, false);
        } else {
            fail_with_liberr_locked(rv);
        }
        return false;
    }
    update_congestion_locked();
    return true;
}

ngtcp2_tstamp ConnectionCore::timer_expiry_locked() {
    // The library sends an ACK it delays after an eighth of the smoothed RTT at most, far below the
    // max_ack_delay we announce: on a short path every packet received meant a timer, a wake-up of this thread
    // and an ACK-only packet of ours. Such an ACK may wait until its deadline (kAckDelaySpare before the
    // max_ack_delay after the packet's arrival); the next packet received (the library acknowledges every second
    // one at once) or the next one we send carries it sooner. Only an expiry that is surely that ACK's moves: the
    // library's own delay after the time it was given with a packet read since we last wrote one, with nothing of
    // ours waiting (its pacing could be what is due) and loss detection not due first. An expiry of the library's
    // that comes later than the deadline (an eighth of a long RTT) stays: nothing sends its ACK sooner.
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    if (expiry == UINT64_MAX || phase_ != Phase::Established || unacked_rx_count_ == 0) return expiry;
    if (!dgram_out_.empty() || !ready_.empty()) return expiry;
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn_, &st);
    if (st.loss_detection_timer <= expiry) return expiry;
    const ngtcp2_duration library_delay = std::min<ngtcp2_duration>(local_max_ack_delay_, st.smoothed_rtt / 8);
    const ngtcp2_tstamp read_as = expiry - library_delay;
    const auto* first = unacked_rx_.data();
    const auto* last = first + unacked_rx_count_;
    const auto* packet = std::find_if(first, last, [&](const UnackedPacket& p) { return p.read_as == read_as; });
    if (packet == last) return expiry;
    return std::max(expiry, std::min(ack_deadline_after(packet->arrived), st.loss_detection_timer));
}

ngtcp2_tstamp ConnectionCore::ack_deadline_after(ngtcp2_tstamp arrived) const {
    const auto spare = library_duration(kAckDelaySpare);
    return arrived + local_max_ack_delay_ - std::min<ngtcp2_duration>(local_max_ack_delay_, spare);
}

ngtcp2_tstamp ConnectionCore::ack_deadline_locked() const {
    if (unacked_rx_count_ == 0) return UINT64_MAX;
    ngtcp2_tstamp earliest = UINT64_MAX;
    for (std::size_t i = 0; i < unacked_rx_count_; ++i) earliest = std::min(earliest, unacked_rx_[i].arrived);
    return ack_deadline_after(earliest);
}

Clock::time_point ConnectionCore::lone_ack_hold_end_locked() const {
    const ngtcp2_tstamp deadline = ack_deadline_locked();
    if (deadline == UINT64_MAX) return lone_ack_hold_until_;
    return std::min(lone_ack_hold_until_, Clock::time_point(std::chrono::nanoseconds(deadline)));
}

void ConnectionCore::arm_timer_locked() {
    if (phase_ == Phase::Closed || !conn_) return;
    Clock::time_point when;
    if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
        when = closing_deadline_;
    } else {
        ngtcp2_tstamp expiry = timer_expiry_locked();
        if (lone_ack_hold_until_ != Clock::time_point{}) {
            // A flush held back (see kConfirmAckHold) runs at the hold's end, whatever the library has due then:
            // credit updates have no expiry of their own.
            const Clock::time_point hold_end = lone_ack_hold_end_locked();
            when = expiry == UINT64_MAX ? hold_end
                                        : std::max(Clock::time_point(std::chrono::nanoseconds(expiry)), hold_end);
        } else if (expiry == UINT64_MAX) {
            // Nothing due: a wait still pending fires for nothing. From another thread moving it would wake the
            // connection's thread, which costs more; on that thread it moves far out.
            if (!timer_armed_ || std::this_thread::get_id() != io_thread_) return;
            when = Clock::now() + std::chrono::hours(1);
        } else {
            when = Clock::time_point(std::chrono::nanoseconds(expiry));
        }
    }
    // Re-arming from another thread cancels the pending wait, which wakes the connection's thread: there only an
    // earlier expiry is worth it, and a later one is picked up when the pending wait fires (early, handling
    // nothing) and arms again. On the connection's own thread moving the wait costs no wake-up, and a wait that
    // would fire for nothing (an ACK went out before its deadline) costs one: it moves when that is a millisecond
    // or more early.
    if (timer_armed_ && timer_at_ <= when) {
        if (std::this_thread::get_id() != io_thread_ || when - timer_at_ < std::chrono::milliseconds(1)) return;
    }
    timer_armed_ = true;
    timer_at_ = when;
    timer_set_at_ = Clock::now();
    timer_.expires_at(when);
    std::weak_ptr<ConnectionCore> weak = weak_from_this();
    timer_.async_wait([weak](std::error_code ec) {
        if (ec) return;
        if (auto c = weak.lock()) c->on_timer();
    });
}

// ---------------------------------------------------------------------------------------------------------------
// Sending

void ConnectionCore::post_flush_locked() {
    if (flush_posted_) return;
    flush_posted_ = true;
    asio::post(ex_, [self = shared_from_this()] { self->flush(); });
}

void ConnectionCore::flush() {
    std::lock_guard lock(mu_);
    flush_posted_ = false;
    apply_credits_locked();
    flush_locked();
}

bool ConnectionCore::send_packet_locked(const std::uint8_t* data, std::size_t len) {
    if (drop_tx_every_ && ++tx_counter_ % drop_tx_every_ == 0) {
        ++udp_tx_datagrams_;
        udp_tx_bytes_ += len;
        return true;
    }
    for (;;) {
        ssize_t n = ::sendto(socket_.native(), data, len, 0, reinterpret_cast<const sockaddr*>(&remote_sa_),
                             static_cast<socklen_t>(remote_.size()));
        if (n >= 0) {
            ++udp_tx_datagrams_;
            udp_tx_bytes_ += len;
            return true;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
            // Park the packet until the socket is writable again.
            std::error_code attend_ec;
            if (!socket_.attend(attend_ec)) {
                fail_locked(ConnectionError{ConnectionError::Kind::TransportError, 0,
                                            "socket error: " + attend_ec.message()},
                            false);
                return false;
            }
            parked_packet_.assign(data, data + len);
            write_blocked_ = true;
            std::weak_ptr<ConnectionCore> weak = weak_from_this();
            socket_.async_wait(asio::ip::udp::socket::wait_write, [weak](std::error_code ec) {
                if (ec) return;
                if (auto c = weak.lock()) {
                    std::lock_guard lock(c->mu_);
                    c->write_blocked_ = false;
                    if (!c->parked_packet_.empty() && c->phase_ != Phase::Closed) {
                        auto packet = std::move(c->parked_packet_);
                        c->parked_packet_.clear();
                        if (!c->send_packet_locked(packet.data(), packet.size())) return;
                    }
                    c->flush_locked();
                }
            });
            return false;
        }
        // Other errors (e.g. ECONNREFUSED from an earlier ICMP): the packet is lost; QUIC recovers or times out.
        ++udp_tx_datagrams_;
        udp_tx_bytes_ += len;
        return true;
    }
}

std::shared_ptr<StreamState> ConnectionCore::next_ready_stream_locked() {
    // Round robin over the ready set, the cursor kept as a stream id: ngtcp2 callbacks fired inside the write calls
    // (stream close, STOP_SENDING) erase from the set, which would invalidate an iterator held across them.
    while (!ready_.empty()) {
        auto it = ready_.lower_bound(stream_cursor_);
        if (it == ready_.end()) it = ready_.begin();
        auto sit = streams_.find(*it);
        if (sit == streams_.end() || !sit->second->wants_send()) {
            stream_cursor_ = *it + 1;
            ready_.erase(it);
            continue;
        }
        return sit->second;  // kept alive across the write: a close callback may drop the map's reference
    }
    return nullptr;
}

ngtcp2_ssize ConnectionCore::write_packet_locked(ngtcp2_tstamp ts) {
    ngtcp2_pkt_info pi{};
    const bool both_wait = datagram_ready_locked() && next_ready_stream_locked() != nullptr;
    bool datagram_next = datagram_turn_;
    bool datagram_held = false;  // ngtcp2 took no datagram for this packet: streams may still go
    auto finish_packet = [&](ngtcp2_ssize n) {
        if (both_wait && n > 0) datagram_turn_ = !datagram_turn_;
        return n;
    };
    // The library writes a path MTU probe only into a buffer that takes it: until probes are due, the buffer is
    // what the path is known to take, enough for every other packet.
    std::size_t room = tx_buf_.size();
    if (ts < probes_after_) room = std::min(room, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
    for (;;) {
        const bool have_datagram = !datagram_held && datagram_ready_locked();
        std::shared_ptr<StreamState> s;
        if (!have_datagram || !datagram_next) s = next_ready_stream_locked();

        if (have_datagram && !s) {
            const Bytes& front = dgram_out_.front().data;
            ngtcp2_vec vec{const_cast<std::uint8_t*>(front.data()), front.size()};
            // An empty datagram is a DATAGRAM frame without data: no vector at all, since the library asserts
            // that every vector it copies from holds at least one byte.
            const std::size_t nvec = front.empty() ? 0 : 1;
            int accepted = 0;
            ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn_, nullptr, &pi, tx_buf_.data(), room,
                                                         &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_MORE, next_dgram_id_,
                                                         nvec ? &vec : nullptr, nvec, ts);
            if (accepted) {
                ++sent_datagrams_;
                ++next_dgram_id_;
                dgram_out_.pop_front();
            }
            if (n == NGTCP2_ERR_WRITE_MORE) {
                datagram_next = false;  // a stream may fill the rest of the packet
                continue;
            }
            if (n < 0) {
                fail_with_liberr_locked(static_cast<int>(n));
                return -1;
            }
            if (n == 0 && !accepted) {
                // Congestion or pacing limited, as far as datagrams go: stream data decides about this packet.
                datagram_held = true;
                continue;
            }
            // A datagram that did not fit behind the frames already in this packet stays first in the queue for
            // the next one (its size was checked against the path; the age limit bounds how long it may wait).
            return finish_packet(n);
        }

        // Stream data of the next ready stream, or (none) whatever ngtcp2 has of its own (ACKs, control frames),
        // which also completes a packet that earlier calls left open.
        std::array<ngtcp2_vec, 16> iov;
        std::size_t niov = 0;
        std::uint32_t flags = 0;
        std::int64_t sid = -1;
        if (s) {
            sid = s->id;
            flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            bool reaches_end = false;
            niov = s->gather_unsent(iov, reaches_end);
            if (s->fin_requested && !s->fin_sent && reaches_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize ndatalen = -1;
        ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, nullptr, &pi, tx_buf_.data(), room, &ndatalen,
                                                   flags, sid, niov ? iov.data() : nullptr, niov, ts);
        if (s && ndatalen >= 0) {
            s->mark_written(static_cast<std::uint64_t>(ndatalen), (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0);
            s->wait->notify_all();
        }
        // After a write, the cursor moves past this stream; one with nothing left leaves the ready set.
        auto move_on = [&](bool drop) {
            if (!s) return;
            stream_cursor_ = s->id + 1;
            if (drop) ready_.erase(s->id);
        };
        if (n == NGTCP2_ERR_WRITE_MORE) {
            move_on(!s->wants_send());
            datagram_next = true;  // a datagram may fill the rest of the packet
            continue;
        }
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
            if (s) s->blocked = true;
            move_on(true);
            continue;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
            // Shut without our doing: the peer stopped the stream (its code, should the qlog not have carried it,
            // is unknown). Writers must not wait for credit that never comes.
            if (s && !s->send_reset && !s->stop_sending) peer_stopped_locked(s->id, 0);
            move_on(true);
            continue;
        }
        if (n < 0) {
            fail_with_liberr_locked(static_cast<int>(n));
            return -1;
        }
        move_on(s && !s->wants_send());
        return finish_packet(n);
    }
}

void ConnectionCore::flush_locked() {
    if (!alive_locked()) {
        arm_timer_locked();
        return;
    }
    if (write_blocked_) return;
    if (hold_for_streams_) {
        // Whoever waited for the handshake runs its next steps on this executor: each turn lets them go on.
        if (next_ready_stream_locked() == nullptr && hold_turns_ < kHandshakeHoldTurns) {
            ++hold_turns_;
            post_flush_locked();
            return;
        }
        hold_for_streams_ = false;
    }
    if (lone_ack_hold_until_ != Clock::time_point{}) {
        if (ready_.empty() && dgram_out_.empty() && Clock::now() < lone_ack_hold_end_locked()) {
            arm_timer_locked();  // at the hold's end at the earliest
            return;
        }
        lone_ack_hold_until_ = Clock::time_point{};
    }
    flush_now_ = Clock::now();
    const ngtcp2_tstamp ts = static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(flush_now_.time_since_epoch()).count());
    library_clock_ = std::max(library_clock_, ts);
    flush_max_datagram_ = max_datagram_size_locked();
    int packets = 0;
    while (packets < kMaxPacketsPerFlush) {
        ngtcp2_ssize n = write_packet_locked(ts);
        if (n < 0) return;  // the connection failed
        if (n == 0) {
            // Nothing more, or congestion / pacing limited.
            if (phase_ != Phase::Handshaking && next_ready_stream_locked() != nullptr &&
                ngtcp2_conn_get_cwnd_left(conn_) > 0) {
                ++paced_stream_holds_;
            }
            break;
        }
        ++packets;
        if (!send_packet_locked(tx_buf_.data(), static_cast<std::size_t>(n))) break;
    }
    if (packets > 0 && send_hold_longest_ != Clock::duration{} && data_waiting_locked()) hold_after_send_locked();
    // Pacing starts once the handshake is done. Before it, the library paces by its initial RTT guess (333 ms),
    // which would hold our handshake completion back by tens of milliseconds after the server's flight has
    // arrived; the handshake's few packets need no pacing.
    if (phase_ != Phase::Handshaking) {
        // The handshake's packets went out unpaced, but the library counts their bytes all the same: the first
        // pacing after it would space what follows by every one of them at once, holding the first stream writes
        // (the session's set-up) back by a good part of a round trip. The flush that confirms the handshake is
        // the last unpaced one: time 0 clears the count with a next packet time long past.
        ngtcp2_conn_update_pkt_tx_time(conn_, pacing_started_ ? ts : 0);
        pacing_started_ = true;
    } else if (timer_flush_) {
        handshake_timer_packets_ += static_cast<std::uint64_t>(packets);
    }
    if (timer_flush_) timer_packets_ += static_cast<std::uint64_t>(packets);
    if (packets > 0) unacked_rx_count_ = 0;  // each packet we write carries the ACK that was due
    if (packets >= kMaxPacketsPerFlush) {
        post_flush_locked();
    } else if (packets > 0 && !flush_again_ && phase_ == Phase::Established) {
        // The pacing of the packets just written is mostly due at once (the flush's own clock is behind by now):
        // handled here, with anything else that is due, instead of by a timer that fires at once and takes the
        // thread through its reactor again for nothing.
        //
        // Pacing that ends within kPacingSlack holds nothing back either: the library lets a packet go that early,
        // and clears such a pacing time when its expiry is handled. Left to the timer it would fire a moment from
        // now, often with nothing to send (after every lone ACK, say). Handled now, nothing else being due yet,
        // it only clears that pacing time; what it held back (pacing stopped this flush at its start, and only an
        // ACK that was due went) goes at once, since no timer is left to send it.
        const ngtcp2_tstamp now = now_ts();
        const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
        if (expiry <= now || expiry - now <= library_duration(kPacingSlack)) {
            if (!handle_expiry_locked(now)) return;
            if (expiry <= now || data_waiting_locked()) {
                flush_again_ = true;
                flush_locked();
                flush_again_ = false;
                return;
            }
        }
    }
    arm_timer_locked();
    count_stranded_locked();
}

void ConnectionCore::hold_after_send_locked() {
    const auto until = Clock::now() + send_hold_longest_;
    send_hold_longest_ = {};
    while (ngtcp2_conn_get_expiry(conn_) > now_ts() + library_duration(kPacingSlack)) {
        if (Clock::now() >= until) return;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    ++send_holds_within_slack_;
}

void ConnectionCore::count_stranded_locked() {
    // Pacing spreads a congestion window over less than a smoothed round trip: what the window lets go waits less
    // than that for its pacing time. Left behind with no flush coming and the timer further out, it would wait for
    // whatever packet happens to arrive next.
    if (phase_ != Phase::Established || flush_posted_) return;
    if (!data_waiting_locked()) return;
    if (ngtcp2_conn_get_cwnd_left(conn_) == 0) return;
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn_, &st);
    if (timer_armed_ && timer_at_ - Clock::now() <= std::chrono::nanoseconds(st.smoothed_rtt)) return;
    ++stranded_flushes_;
}

}  // namespace vask::common::quic::detail
