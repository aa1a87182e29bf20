// The private core of one QUIC client connection, shared by the transport's source files: it owns the UDP
// socket, the ngtcp2 connection and the TLS session. Everything that touches ngtcp2 runs on the connection's
// executor with `mu_` held; the only calls from other threads (send_datagram, stats, close, close_reason,
// max_datagram_size) take `mu_` themselves and post any sending. ngtcp2 callbacks never write packets: they
// record what happened and wake the waiters concerned; `flush_locked` is the only writer.
//
// Where the parts live: setup.cpp (creating the ngtcp2 connection), detail/tls_session.cpp, callbacks.cpp, io.cpp
// (receiving, timers, the flush; detail/udp_receive.cpp reads a datagram with its arrival time, detail/udp_socket.*
// keeps the socket from waking the thread while the receive loop pauses), streams.cpp,
// datagrams.cpp, closing.cpp, handles.cpp (the public handles).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include "vask/common/net/quic/connection.h"
#include "vask/common/net/quic/detail/library_memory.h"
#include "vask/common/net/quic/detail/stream_state.h"
#include "vask/common/net/quic/detail/tls_session.h"
#include "vask/common/net/quic/detail/udp_socket.h"
#include "vask/common/net/quic/detail/wait_point.h"
#include "vask/common/wire/varint.h"

namespace vask::common::quic::detail {

using Clock = std::chrono::steady_clock;

// The connection timers wait in a queue of their own in the reactor: a wait moved later reprograms the reactor's
// clock when it is the earliest of that queue, where among all the steady timers of the thread it seldom is, and
// the clock would wake the thread at the old time for nothing.
struct ConnectionTimerTraits : asio::wait_traits<Clock> {};
using ConnectionTimer = asio::basic_waitable_timer<Clock, ConnectionTimerTraits>;

// ngtcp2's clock: nanoseconds of the steady clock.
ngtcp2_tstamp now_ts();
// A span of time as the library counts it.
constexpr ngtcp2_duration library_duration(std::chrono::nanoseconds d) {
    return static_cast<ngtcp2_duration>(d.count());
}

inline constexpr std::uint64_t kMaxVarint = varint::max_value;
// The library asserts on integers it cannot encode: an application error code beyond QUIC's integer range goes
// out as the largest one.
inline std::uint64_t wire_code(std::uint64_t code) { return code > kMaxVarint ? kMaxVarint : code; }
// A CONNECTION_CLOSE must fit one packet: longer reasons are cut (at a UTF-8 character boundary).
inline constexpr std::size_t kMaxCloseReason = 1000;
std::string_view close_reason_text(std::string_view reason);
inline constexpr std::size_t kMaxPacket = 1500;           // largest UDP payload we send
inline constexpr int kMaxPacketsPerFlush = 64;            // then the rest of the flush is posted
inline constexpr int kMaxPacketsPerRead = 64;             // a pass of the receive loop reads at most this many
// How many turns of the executor the flush after our side of the handshake waits for the first stream write.
inline constexpr int kHandshakeHoldTurns = 32;
// Under a steady flow of packets (kBusyPackets or more within kBusyWindow, as when many voices come in), the
// receive loop reads again after kBusyReadPause instead of waking for every packet: what arrived meanwhile is
// read, handled and handed on as one batch, at most that much later. A pause after which fewer than two packets
// had come ends it; a pass that stopped at kMaxPacketsPerRead reads on without one. The few packets of a
// handshake or a join never start it.
inline constexpr std::chrono::microseconds kBusyWindow{4000};
inline constexpr int kBusyPackets = 8;
inline constexpr std::chrono::microseconds kBusyReadPause{2000};
// Path MTU probes wait this long after our side of the handshake: each is a packet for the server to take
// before the session's set-up and the first join that follow it.
inline constexpr std::chrono::milliseconds kProbeHold{1000};
// For this long after the handshake's confirmation a packet with nothing of ours in it (an ACK) waits for our
// next write: the session's first request follows at once and carries it, and the server takes one packet
// less before that request.
inline constexpr std::chrono::milliseconds kConfirmAckHold{2};
// An acknowledgement that waits (see timer_expiry_locked and kConfirmAckHold) is due this long before the
// max_ack_delay we announce runs out, counted from the arrival of the packet that calls for it: 3 ms kept free
// below that limit, and a millisecond more for the timer's own lateness.
inline constexpr std::chrono::milliseconds kAckDelaySpare{4};
// How early the library lets a paced packet go: its pacing holds nothing back that is due this soon.
inline constexpr std::chrono::milliseconds kPacingSlack{1};
inline constexpr std::size_t kMaxReceivedDatagrams = 1024;  // unread received datagrams; the oldest is dropped

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
public:
    ConnectionCore(const asio::any_io_executor& ex, asio::ip::udp::socket socket);
    ~ConnectionCore();

    // --- set-up (setup.cpp)
    Result<void, ConnectStartError> start(const ClientConfig& config, const asio::ip::udp::endpoint& remote,
                                          const std::string& server_name);

    // --- life of the connection (closing.cpp); executor thread unless noted
    asio::awaitable<Result<void, ConnectionError>> handshake();
    void close(std::uint64_t code, std::string_view reason);  // any thread
    void abandon();                                           // any thread: Connecting dropped
    asio::awaitable<ConnectionError> closed();
    std::optional<ConnectionError> close_reason() const;  // any thread

    // --- streams (streams.cpp)
    asio::awaitable<Result<std::shared_ptr<StreamState>, ConnectionError>> open_stream(bool bidi);
    asio::awaitable<Result<std::shared_ptr<StreamState>, ConnectionError>> accept_stream(bool bidi);
    asio::awaitable<Result<void, WriteError>> stream_write(const std::shared_ptr<StreamState>& s, Bytes data);
    Result<void, WriteError> stream_finish(const std::shared_ptr<StreamState>& s);
    Result<void, WriteError> stream_reset(const std::shared_ptr<StreamState>& s, std::uint64_t code);
    asio::awaitable<std::optional<std::uint64_t>> stream_stopped(std::shared_ptr<StreamState> s);
    asio::awaitable<Result<std::optional<Bytes>, ReadError>> stream_read(std::shared_ptr<StreamState> s,
                                                                         std::size_t max);
    Result<void, ReadError> stream_stop(const std::shared_ptr<StreamState>& s, std::uint64_t code);
    void stream_dropped_send(const std::shared_ptr<StreamState>& s);
    void stream_dropped_recv(const std::shared_ptr<StreamState>& s);

    // --- datagrams (datagrams.cpp)
    Result<void, SendDatagramError> send_datagram(Bytes data);  // any thread
    std::optional<std::size_t> max_datagram_size() const;        // any thread
    asio::awaitable<Result<Bytes, ConnectionError>> read_datagram();

    // --- facts (handles.cpp)
    ConnectionStats stats() const;  // any thread
    std::uint64_t peer_bidi_streams_allowed() const;  // any thread
    asio::ip::udp::endpoint remote_address() const { return remote_; }
    asio::ip::udp::endpoint local_address() const { return local_; }
    std::string alpn() const;
    std::uint64_t stable_id() const { return id_; }
    const asio::any_io_executor& executor() const { return ex_; }

private:
    friend struct vask::common::quic::test_hooks::Access;
    enum class Phase { Handshaking, Established, Closing, Draining, Closed };

    // --- ngtcp2 callbacks (callbacks.cpp): each records the event and wakes whoever waits for it.
    static ngtcp2_callbacks callbacks();
    void on_handshake_completed();
    void on_handshake_confirmed();
    void on_stream_open(std::int64_t stream_id);
    void on_recv_stream_data(std::uint32_t flags, std::int64_t stream_id, const std::uint8_t* data, std::size_t len);
    void on_acked_stream_data(std::int64_t stream_id, std::uint64_t offset, std::uint64_t len);
    void on_stream_close(std::int64_t stream_id);
    void on_stream_reset(std::int64_t stream_id, std::uint64_t code);
    void on_extend_max_local_streams();
    void on_extend_max_stream_data(std::int64_t stream_id);
    void on_recv_datagram(const std::uint8_t* data, std::size_t len);
    void on_qlog(std::string_view text);

    // --- stream bookkeeping (streams.cpp), with mu_ held
    // The transport is done with the stream: forget it, and give the peer its stream count back once due.
    void stream_over_locked(const std::shared_ptr<StreamState>& s);
    void credit_stream_locked(StreamState& s);
    // ngtcp2 0.12 never closes a peer's unidirectional stream; it is over once its end or reset has arrived.
    void peer_uni_ended_locked(std::int64_t stream_id);
    // The peer asked us to stop sending on a stream (seen in the qlog; ngtcp2 0.12 reports nothing else).
    void peer_stopped_locked(std::int64_t stream_id, std::uint64_t code);
    void discard_unread_locked(StreamState& s);  // drops a stream's unread bytes, giving their credit back

    // --- driver (io.cpp)
    asio::awaitable<void> receive_loop(std::shared_ptr<ConnectionCore> keep);
    // When a packet came: `arrived` as the kernel stamped it (its acknowledgement is due within a time counted
    // from there), and `held_from`, when the receive loop began to hold packets back on purpose (a read pause)
    // or woke up to read them; the ACK Delay we state counts from the later of the two, so that it covers the
    // waits of our own choosing and not the time the thread took to come round.
    struct Arrival {
        ngtcp2_tstamp arrived = 0;
        ngtcp2_tstamp held_from = 0;
    };
    void process_packet_locked(const std::uint8_t* data, std::size_t len, const asio::ip::udp::endpoint& from,
                               Arrival arrival);
    void on_timer();
    // Handles what the library has due at `ts`; false when that failed the connection.
    bool handle_expiry_locked(ngtcp2_tstamp ts);
    void arm_timer_locked();
    // When the connection's timer is due: the library's next expiry, with a delayed ACK moved to its deadline.
    ngtcp2_tstamp timer_expiry_locked();
    // The time by which an acknowledgement of the packets read since we last wrote one must have left (see
    // kAckDelaySpare); UINT64_MAX when there are none.
    ngtcp2_tstamp ack_deadline_locked() const;
    ngtcp2_tstamp ack_deadline_after(ngtcp2_tstamp arrived) const;
    // The end of the hold after the handshake's confirmation (kConfirmAckHold), an acknowledgement's deadline
    // at the latest.
    Clock::time_point lone_ack_hold_end_locked() const;
    void update_congestion_locked();
    void apply_credits_locked();
    void flush();              // takes mu_
    void flush_locked();       // writes everything ngtcp2 has to send (up to kMaxPacketsPerFlush packets)
    void hold_after_send_locked();  // test hook: see send_hold_longest_
    void count_stranded_locked();   // test hook: a flush left sendable data with no wake-up coming for it
    void post_flush_locked();  // any thread, with mu_ held
    // Writes one packet into tx_buf_: its size, 0 when there is nothing to send or sending is limited, or -1 when
    // the connection failed.
    ngtcp2_ssize write_packet_locked(ngtcp2_tstamp ts);
    bool send_packet_locked(const std::uint8_t* data, std::size_t len);
    std::shared_ptr<StreamState> next_ready_stream_locked();
    // Whether a queued datagram can go in this flush, dropping those that are too old or can never fit the path;
    // `flush_now_` and `flush_max_datagram_` hold the flush's clock and the path's datagram size.
    bool datagram_ready_locked();
    // A datagram, or stream data that flow control lets go, waits to be sent.
    bool data_waiting_locked() { return datagram_ready_locked() || next_ready_stream_locked() != nullptr; }
    void drop_front_datagram_locked();

    // --- ending (closing.cpp)
    void fail_locked(ConnectionError error, bool send_close, int liberr = 0);
    void fail_with_liberr_locked(int liberr);
    void enter_closing_locked(const ngtcp2_connection_close_error& ccerr);
    void send_held_finish_locked();  // the Finished that waits for the first stream writes goes out now
    void enter_draining_locked();
    void terminate_locked();
    void notify_everyone_locked();
    // 1-RTT keys and the peer's transport parameters are in hand: streams and datagrams may go. A client gets
    // there a round trip before the handshake is confirmed.
    bool one_rtt_locked() const {
        return phase_ == Phase::Established || (phase_ == Phase::Handshaking && handshake_completed_);
    }
    bool alive_locked() const {
        return conn_ != nullptr && (phase_ == Phase::Handshaking || phase_ == Phase::Established);
    }
    ConnectionError lost_error_locked() const { return error_.value_or(ConnectionError{}); }
    std::optional<std::size_t> max_datagram_size_locked() const;

    asio::any_io_executor ex_;
    UdpSocket socket_;
    ConnectionTimer timer_;
    asio::steady_timer read_pause_;  // the receive loop's pause under a steady flow (see kBusyReadPause)
    std::uint64_t id_ = 0;
    mutable std::mutex mu_;

    LibraryMemory library_memory_;  // declared before conn_: outlives it
    ngtcp2_conn* conn_ = nullptr;
    ngtcp2_crypto_conn_ref conn_ref_{};
    TlsSession tls_;
    sockaddr_storage local_sa_{}, remote_sa_{};
    ngtcp2_path path_{};
    asio::ip::udp::endpoint local_, remote_;
    bool datagrams_enabled_ = false;
    std::uint64_t send_buffer_limit_ = 1 << 20;
    std::size_t max_queued_datagrams_ = 64;
    std::chrono::milliseconds keep_alive_{0};
    std::uint64_t local_idle_timeout_ = 0;  // ngtcp2 duration
    Clock::duration max_datagram_age_ = std::chrono::milliseconds(200);

    Phase phase_ = Phase::Handshaking;
    bool handshake_completed_ = false;  // our side of the handshake is done (see one_rtt_locked)
    std::optional<ConnectionError> error_;
    bool stateless_reset_ = false;
    bool close_requested_ = false;
    std::vector<std::uint8_t> close_packet_;
    Clock::time_point closing_deadline_{};
    std::uint64_t closing_rx_ = 0;           // packets received in the closing period
    std::uint64_t close_reply_at_ = 1;       // ... at which count our CONNECTION_CLOSE goes out again
    Clock::time_point last_close_sent_{};
    std::chrono::nanoseconds close_pto_{0};  // the PTO when the closing period began

    // Waiters, by what they wait for.
    std::shared_ptr<WaitPoint> state_wait_ = make_wait_point(mu_);       // handshake done, connection ended
    std::shared_ptr<WaitPoint> open_wait_ = make_wait_point(mu_);        // credit to open a stream
    std::shared_ptr<WaitPoint> accept_bi_wait_ = make_wait_point(mu_);   // a peer bidirectional stream
    std::shared_ptr<WaitPoint> accept_uni_wait_ = make_wait_point(mu_);  // a peer unidirectional stream
    std::shared_ptr<WaitPoint> datagram_wait_ = make_wait_point(mu_);    // a received datagram

    std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;  // the streams ngtcp2 still knows
    std::set<std::int64_t> ready_;  // streams with something to send
    std::deque<std::shared_ptr<StreamState>> incoming_bi_, incoming_uni_;  // peer streams not yet accepted
    std::uint64_t credit_bidi_ = 0, credit_uni_ = 0;  // peer stream counts to give back
    std::uint64_t peer_bidi_allowed_ = 0;              // the peer's bidirectional streams allowed so far
    std::vector<std::pair<std::int64_t, std::uint64_t>> pending_consumed_;  // flow-control credit to give back

    struct QueuedDatagram {
        Bytes data;
        Clock::time_point queued;
    };
    std::deque<QueuedDatagram> dgram_out_;
    std::deque<Bytes> dgram_in_;
    std::uint64_t next_dgram_id_ = 0;
    bool datagram_turn_ = true;        // whether the next packet starts with a datagram when both kinds wait
    Clock::time_point flush_now_{};    // when the current flush began
    std::optional<std::size_t> flush_max_datagram_;  // the largest datagram the path takes, for the current flush
    std::int64_t stream_cursor_ = 0;   // round robin over the ready streams, kept as a stream id
    bool flush_posted_ = false;
    // Our Finished waits (kHandshakeHoldTurns posted turns at most, no timer) for the first stream writes, so
    // that the session's request leaves in the same datagram: the server takes it with the handshake's end
    // instead of one datagram after another.
    bool hold_for_streams_ = false;
    int hold_turns_ = 0;
    ngtcp2_tstamp probes_after_ = 0;  // no path MTU probe before (see kProbeHold)
    Clock::time_point lone_ack_hold_until_{};  // see kConfirmAckHold; cleared once over
    bool timer_armed_ = false;         // a wait of timer_ is pending, for timer_at_
    Clock::time_point timer_at_{};
    std::thread::id io_thread_{};      // the thread that runs the receive loop (and every handler of ex_)
    bool flush_again_ = false;         // the flush under way handles an expiry it found due and writes once more
    // The packets read since we last wrote one (up to 8): the time the library was given with each (a delayed
    // ACK of the library's is due some time after one of these) and its arrival.
    struct UnackedPacket {
        ngtcp2_tstamp read_as = 0;
        ngtcp2_tstamp arrived = 0;
    };
    std::array<UnackedPacket, 8> unacked_rx_{};
    std::size_t unacked_rx_count_ = 0;
    // The latest time given to the library: a packet that came before it (while the thread was busy, or during a
    // read pause in which a timer ran) is read as of that time, since the library's clock never goes back.
    ngtcp2_tstamp library_clock_ = 0;
    ngtcp2_duration local_max_ack_delay_ = 0;  // the max_ack_delay we announce
    bool write_blocked_ = false;  // socket send buffer full: waiting for writability
    bool pacing_started_ = false;  // the first flush after the handshake has cleared the handshake's pacing bytes
    std::vector<std::uint8_t> parked_packet_;

    // statistics
    std::uint64_t sent_packets_ = 0, lost_packets_ = 0, congestion_events_ = 0;
    std::uint64_t sent_datagrams_ = 0, received_datagrams_ = 0, dropped_datagrams_ = 0;
    ngtcp2_tstamp last_recovery_start_ = UINT64_MAX;
    std::uint64_t read_passes_ = 0;  // passes of the receive loop that read one packet or more
    std::uint64_t udp_tx_datagrams_ = 0, udp_tx_bytes_ = 0, udp_rx_datagrams_ = 0, udp_rx_bytes_ = 0;

    // test hooks (testing.h)
    std::uint32_t drop_tx_every_ = 0, drop_rx_every_ = 0;
    bool timer_flush_ = false;                  // the flush under way was started by the timer
    std::uint64_t handshake_timer_packets_ = 0;  // packets such flushes wrote before the handshake was confirmed
    std::uint64_t timer_packets_ = 0;            // packets such flushes wrote, all told
    std::uint64_t paced_stream_holds_ = 0;       // flushes that left stream data for later with congestion room left
    std::uint64_t timer_wakeups_ = 0;            // waits of timer_ that fired
    std::uint64_t brief_idle_timer_wakeups_ = 0;  // ... after a wait of kPacingSlack or less, with nothing to send
    std::uint64_t stranded_flushes_ = 0;         // flushes that left sendable data with no wake-up coming for it
    // Once set, the next flush that writes a packet and leaves data to send keeps the thread, after its packets,
    // until the library's next expiry is kPacingSlack or less away, this long at most; the holds that got that
    // far are counted.
    Clock::duration send_hold_longest_{};
    std::uint64_t send_holds_within_slack_ = 0;
    Clock::time_point timer_set_at_{};          // when the pending wait of timer_ was set
    Clock::duration timer_lateness_{};           // the longest any of them fired after its time
    std::uint64_t tx_counter_ = 0, rx_counter_ = 0;

    std::array<std::uint8_t, 65536> rx_buf_{};
    std::array<std::uint8_t, kMaxPacket> tx_buf_{};
};

// A counted reference from the application's handles to the core: when the last handle goes, the connection
// is closed (code 0) or, before the handshake finished, abandoned.
class HandleRef {
public:
    explicit HandleRef(std::shared_ptr<ConnectionCore> c) : core(std::move(c)) {}
    ~HandleRef() {
        if (established) {
            core->close(0, "");
        } else {
            core->abandon();
        }
    }
    std::shared_ptr<ConnectionCore> core;
    bool established = false;
};

}  // namespace vask::common::quic::detail
