// QUIC client connections: ngtcp2 for the protocol, GnuTLS for the handshake, Asio for the socket and timers.
//
// One ConnectionCore per connection owns the UDP socket, the ngtcp2 connection and the TLS session. Everything
// that touches ngtcp2 runs on the connection's executor with `mu_` held; the only calls from other threads
// (send_datagram, stats, close, close_reason, max_datagram_size) take `mu_` themselves and post any sending.
// ngtcp2 callbacks never write packets: they record what happened and wake waiters; `flush` is the only writer.
#include "vask/common/net/quic/connection.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include "vask/common/async/wait_list.h"

namespace vask::common::quic {

namespace {

using Clock = std::chrono::steady_clock;

// Nanoseconds of the steady clock since its epoch, used for every ngtcp2 timestamp.
// arm_timer_locked turns ngtcp2's expiry back into a Clock::time_point on the same epoch, so both
// sides must keep using this clock.
ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Lowercase hex with a 0x prefix, used for QUIC transport error codes in texts. For example, 298
// becomes "0x12a".
std::string hex(std::uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// Wraps the text in double quotes and escapes only quotes and backslashes, so a"b becomes "a\"b".
// Control characters and other bytes pass through unchanged.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The largest value a QUIC variable-length integer can carry. validate holds windows, frame sizes
// and timeouts under it.
constexpr std::uint64_t kMaxVarint = (1ull << 62) - 1;
// Sizes tx_buf_ and the close-packet buffers. ngtcp2 never builds a packet larger than the buffer
// it is given.
constexpr std::size_t kMaxPacket = 1500;        // largest UDP payload we send or expect to receive
constexpr int kMaxPacketsPerFlush = 64;         // then the rest of the flush is posted
// Caps both dgram_in_ and dgram_out_. Pushing past the cap drops the oldest entry, so the 1025th
// queued datagram evicts the front one.
constexpr std::size_t kMaxQueuedDatagrams = 1024;

// Where coroutines wait for a connection or one of its streams to change: the connection's lock and the shared
// wait list, in the shape `async_wait_change` expects. A waiter reads the generation under the lock together with
// the state it checks, so a change made between its check and its wait is never missed.
struct WaitPoint {
    // Both conn_wait_ and every stream's wait point are built on the connection's mu_. One lock
    // therefore guards all connection and stream state that waiters check.
    explicit WaitPoint(std::mutex& m) : mutex(m) {}
    std::mutex& mutex;
    common::detail::WaitList waiters;
    // Called by callbacks and driver code that already hold mu_. Waiters compare the generation
    // they read under the lock against the one after this call.
    void notify_all() { waiters.notify_all(); }  // with `mutex` held
};

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Error texts

std::string ConnectionError::text() const {
    // Transport and peer-transport codes print in hex, application codes in decimal. A reason is
    // appended after ": " only when it is non-empty, so TransportError with code 1 and no reason
    // reads "connection error 0x1".
    switch (kind) {
        case Kind::VersionMismatch:
            return "peer doesn't implement any supported version";
        case Kind::TransportError:
            return "connection error " + hex(code) + (reason.empty() ? std::string() : ": " + reason);
        case Kind::ConnectionClosed:
            return "closed by peer: transport error " + hex(code) + (reason.empty() ? std::string() : ": " + reason);
        case Kind::ApplicationClosed:
            return "closed by peer: application error " + std::to_string(code) +
                   (reason.empty() ? std::string() : ": " + reason);
        case Kind::Reset:
            return "reset by peer";
        case Kind::TimedOut:
            return "timed out";
        case Kind::LocallyClosed:
            return "closed";
    }
    // Reached only for a kind value outside the enumerators.
    return "closed";
}

// Unlike text(), the reason is always shown, quoted, even when it is empty: TransportError { code:
// 0x1, reason: "" }.
std::string ConnectionError::debug() const {
    switch (kind) {
        case Kind::VersionMismatch:
            return "VersionMismatch";
        case Kind::TransportError:
            return "TransportError { code: " + hex(code) + ", reason: " + quoted(reason) + " }";
        case Kind::ConnectionClosed:
            return "ConnectionClosed { code: " + hex(code) + ", reason: " + quoted(reason) + " }";
        case Kind::ApplicationClosed:
            return "ApplicationClosed { code: " + std::to_string(code) + ", reason: " + quoted(reason) + " }";
        case Kind::Reset:
            return "Reset";
        case Kind::TimedOut:
            return "TimedOut";
        case Kind::LocallyClosed:
            return "LocallyClosed";
    }
    return "LocallyClosed";
}

// ConnectionLost nests the connection's own text, for example "connection lost: timed out".
std::string WriteError::text() const {
    switch (kind) {
        case Kind::Stopped:
            return "sending stopped by peer: error " + std::to_string(code);
        case Kind::ConnectionLost:
            return "connection lost: " + connection.text();
        case Kind::ClosedStream:
            return "closed stream";
    }
    return "closed stream";
}

std::string ReadError::text() const {
    switch (kind) {
        case Kind::Reset:
            return "stream reset by peer: error " + std::to_string(code);
        case Kind::ConnectionLost:
            return "connection lost: " + connection.text();
        case Kind::ClosedStream:
            return "closed stream";
    }
    return "closed stream";
}

// An early FIN takes precedence over whatever read error is stored alongside it.
std::string ReadExactError::text() const { return finished_early ? "stream finished early" : read.text(); }

const char* send_datagram_error_text(SendDatagramError e) {
    switch (e) {
        case SendDatagramError::UnsupportedByPeer:
            return "datagrams not supported by peer";
        case SendDatagramError::Disabled:
            return "datagram support disabled";
        case SendDatagramError::TooLarge:
            return "datagram too large";
        case SendDatagramError::ConnectionLost:
            return "connection lost";
    }
    return "connection lost";
}

// Checks the config against what the QUIC wire encoding and ngtcp2's nanosecond timestamps can
// carry. It returns the same text that ConnectError::quic_configuration uses.
Result<void, std::string> TransportConfig::validate() const {
    // Converts to unsigned. The negative checks sit before each ms() call in the condition, so a
    // negative duration has already made the test true before it could wrap.
    auto ms = [](std::chrono::milliseconds d) { return static_cast<std::uint64_t>(d.count()); };
    // Stream counts are capped at 2^60, QUIC's stream limit; windows and the datagram frame size
    // are capped at the varint maximum. Timeouts become milliseconds times 10^6 nanoseconds, so
    // they must stay at or below kMaxVarint / 10^6. The idle timeout may be zero, but the
    // handshake timeout must be positive.
    if (max_concurrent_bidi_streams > (1ull << 60) || max_concurrent_uni_streams > (1ull << 60) ||
        stream_receive_window > kMaxVarint || receive_window > kMaxVarint || max_datagram_frame_size > kMaxVarint ||
        max_idle_timeout.count() < 0 || ms(max_idle_timeout) > kMaxVarint / 1000000 || keep_alive_interval.count() < 0 ||
        handshake_timeout.count() <= 0 || ms(handshake_timeout) > kMaxVarint / 1000000) {
        return fail(std::string("value exceeds supported bounds"));
    }
    return {};
}

// ---------------------------------------------------------------------------------------------------------------
// Internal state

namespace detail {

// Per-stream state, shared between the core's streams_ map and the application's stream handles.
// The handles keep it alive after the core forgets the stream id. Every field is read and written
// with the connection's mu_ held.
struct StreamState {
    // A QUIC stream id with bit 0x2 set is unidirectional. The code tests this bit to choose which
    // queue and which credit counter a stream uses.
    std::int64_t id = 0;
    bool local = false;  // opened by us
    bool has_send = false;
    bool has_recv = false;
    std::shared_ptr<WaitPoint> wait;  // on the connection's lock

    // Receive side.
    std::deque<Bytes> recv_chunks;
    bool recv_fin = false;                   // all data has arrived (FIN seen)
    std::optional<std::uint64_t> recv_reset; // peer reset the stream
    bool recv_stopped = false;               // we stopped it
    bool recv_eof_read = false;              // the application has seen the end

    // Send side. `send_buf` holds every chunk not yet fully acknowledged; ngtcp2 retransmits from it.
    std::deque<Bytes> send_buf;
    // Advances only in on_acked_stream_data_offset, when a whole front chunk is acknowledged.
    // Acknowledged bytes were sent, so send_buf_offset <= sent_offset <= total_offset.
    std::uint64_t send_buf_offset = 0;  // stream offset of send_buf.front()
    std::uint64_t sent_offset = 0;      // bytes handed to ngtcp2
    std::uint64_t total_offset = 0;     // bytes queued
    // Set by stream_finish or when the send handle is dropped. fin_sent follows once ngtcp2 has
    // taken every queued byte together with the FIN flag.
    bool fin_requested = false;
    bool fin_sent = false;
    bool send_reset = false;                    // we reset it
    std::optional<std::uint64_t> stop_sending;  // peer asked us to stop
    // Set when ngtcp2 reports the stream's flow-control limit. It is cleared, and the stream
    // re-queued, by on_extend_max_stream_data.
    bool blocked = false;                       // flow-control blocked
    bool closed = false;                        // ngtcp2 closed the stream

    bool send_done() const { return send_reset || stop_sending.has_value() || (fin_requested && closed); }
    // Bytes queued but not yet handed to ngtcp2. With total 300 and sent 100 this is 200, which
    // stream_write compares against send_buffer_limit_ for back-pressure.
    std::uint64_t unsent() const { return total_offset - sent_offset; }
    // Decides whether a stream belongs in ready_. A finish with no data still wants a send (unsent
    // 0, FIN pending), so an empty stream can carry a lone FIN.
    bool wants_send() const {
        return has_send && !send_reset && !stop_sending && !blocked && (unsent() > 0 || (fin_requested && !fin_sent));
    }
};

// Owned by shared_ptr. The receive loop and posted flush and close lambdas hold strong references;
// the retransmission timer and the write-readiness wait hold only weak ones, so those alone do not
// keep the connection alive.
class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
public:
    // id_ comes from a process-wide atomic counter starting at 1, so stable_id differs for every
    // core created in the process.
    ConnectionCore(const asio::any_io_executor& ex, asio::ip::udp::socket socket)
        : ex_(ex), socket_(std::move(socket)), timer_(ex) {
        static std::atomic<std::uint64_t> next_id{1};
        id_ = next_id.fetch_add(1);
    }
    // The only place the ngtcp2 connection, the TLS session, the credentials and the socket are
    // freed. terminate_locked deliberately leaves them, so late stats() calls still work.
    ~ConnectionCore() { teardown_locked(); }

    Result<void, ConnectStartError> start(const ClientConfig& config, const asio::ip::udp::endpoint& remote,
                                          const std::string& server_name);

    // --- called by handles (executor thread unless noted)
    asio::awaitable<Result<void, ConnectionError>> handshake();
    asio::awaitable<Result<std::shared_ptr<StreamState>, ConnectionError>> open_stream(bool bidi);
    asio::awaitable<Result<std::shared_ptr<StreamState>, ConnectionError>> accept_stream(bool bidi);
    Result<void, SendDatagramError> send_datagram(Bytes data);  // any thread
    std::optional<std::size_t> max_datagram_size() const;        // any thread
    asio::awaitable<Result<Bytes, ConnectionError>> read_datagram();
    void close(std::uint64_t code, std::string_view reason);  // any thread
    // Used when the Connecting handle is dropped before the handshake succeeded. Unlike close(),
    // it skips the closing period.
    void abandon();                                           // any thread: Connecting dropped
    asio::awaitable<ConnectionError> closed();
    std::optional<ConnectionError> close_reason() const;  // any thread
    ConnectionStats stats() const;                        // any thread
    asio::ip::udp::endpoint remote_address() const { return remote_; }
    asio::ip::udp::endpoint local_address() const { return local_; }
    std::string alpn() const;
    std::uint64_t stable_id() const { return id_; }
    void set_drop_every(std::uint32_t tx, std::uint32_t rx) {
        std::lock_guard lock(mu_);
        drop_tx_every_ = tx;
        drop_rx_every_ = rx;
    }
    const asio::any_io_executor& executor() const { return ex_; }

    asio::awaitable<Result<void, WriteError>> stream_write(const std::shared_ptr<StreamState>& s, Bytes data);
    Result<void, WriteError> stream_finish(const std::shared_ptr<StreamState>& s);
    Result<void, WriteError> stream_reset(const std::shared_ptr<StreamState>& s, std::uint64_t code);
    asio::awaitable<std::optional<std::uint64_t>> stream_stopped(std::shared_ptr<StreamState> s);
    asio::awaitable<Result<std::optional<Bytes>, ReadError>> stream_read(std::shared_ptr<StreamState> s,
                                                                         std::size_t max);
    Result<void, ReadError> stream_stop(const std::shared_ptr<StreamState>& s, std::uint64_t code);
    void stream_dropped_send(const std::shared_ptr<StreamState>& s);
    void stream_dropped_recv(const std::shared_ptr<StreamState>& s);

private:
    // Moves Handshaking → Established → Closing or Draining → Closed. fail_locked without a close,
    // terminate_locked and abandon can jump straight to Closed; nothing moves a phase backwards.
    enum class Phase { Handshaking, Established, Closing, Draining, Closed };

    // ngtcp2 callbacks.
    static ConnectionCore* self(void* user) { return static_cast<ConnectionCore*>(user); }
    // The TLS glue finds the ngtcp2 connection through conn_ref_, which start installs as the
    // GnuTLS session pointer.
    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnectionCore*>(ref->user_data)->conn_; }
    static void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
        gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
    }
    // Fills a new connection id and its stateless-reset token with random bytes. If the random
    // source fails, ngtcp2 gets a callback failure instead of a predictable id.
    static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
        if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
        cid->datalen = cidlen;
        if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0)
            return NGTCP2_ERR_CALLBACK_FAILURE;
        return 0;
    }
    // The connection counts as established once the handshake is confirmed (HANDSHAKE_DONE received): from then
    // on an application close travels as such, not as the handshake-level APPLICATION_ERROR.
    static int on_handshake_confirmed(ngtcp2_conn*, void* user) {
        auto* c = self(user);
        // Only Handshaking advances. A late confirmation after the connection entered Closing or
        // Draining does not bring it back to Established.
        if (c->phase_ == Phase::Handshaking) c->phase_ = Phase::Established;
        // Wakes handshake() waiters, which recheck phase_ under the lock.
        c->conn_wait_->notify_all();
        return 0;
    }
    static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                                   const std::uint8_t* data, std::size_t len, void* user, void*) {
        auto* c = self(user);
        // Creates state for a new peer stream. It returns null for a local stream the core already
        // dropped, and that data is then ignored.
        auto s = c->stream_for(stream_id);
        if (!s) return 0;
        if (len > 0) {
            // Copied because data points into rx_buf_, which the next receive_from in receive_loop
            // overwrites.
            s->recv_chunks.push_back(Bytes::copy_from(std::span(data, len)));
        }
        if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
            s->recv_fin = true;
            // The FIN ends a peer unidirectional stream for the transport. Only that stream type
            // is retired here; bidirectional streams wait for on_stream_close.
            c->retire_remote_uni(stream_id);
        }
        if (s->recv_stopped) {
            // Data after our STOP_SENDING: give the credit back at once and drop it.
            c->pending_consumed_.emplace_back(stream_id, len);
            s->recv_chunks.clear();
        }
        // Wakes stream_read, which returns the buffered chunks before it reports the FIN.
        s->wait->notify_all();
        return 0;
    }
    // Registers a new peer stream and queues it for accept_stream, even before any data for it
    // arrives.
    static int on_stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user) {
        auto* c = self(user);
        c->stream_for(stream_id);
        return 0;
    }
    static int on_acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                           std::uint64_t datalen, void* user, void*) {
        auto* c = self(user);
        auto it = c->streams_.find(stream_id);
        if (it == c->streams_.end()) return 0;
        auto& s = *it->second;
        // acked is the end offset of the acknowledged range, and a chunk is freed only when it
        // ends at or below it. With chunks of 100 and 200 bytes at offset 0 and an ack of 0..150,
        // the first chunk is popped and the second stays, since 300 > 150.
        std::uint64_t acked = offset + datalen;
        while (!s.send_buf.empty() && s.send_buf_offset + s.send_buf.front().size() <= acked) {
            s.send_buf_offset += s.send_buf.front().size();
            s.send_buf.pop_front();
        }
        // Wakes stream_stopped, which treats "FIN sent and send_buf empty" as done.
        s.wait->notify_all();
        return 0;
    }
    static int on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t, void* user,
                               void*) {
        auto* c = self(user);
        auto it = c->streams_.find(stream_id);
        if (it == c->streams_.end()) return 0;  // already retired
        auto s = it->second;
        s->closed = true;
        // A receive side that ends without a FIN, a reset or our own stop is reported to readers
        // as a reset with code 0, so stream_read does not wait forever.
        if (s->has_recv && !s->recv_fin && !s->recv_reset && !s->recv_stopped) s->recv_reset = 0;
        // Nothing is left to retransmit once ngtcp2 has closed the stream.
        s->send_buf.clear();
        s->wait->notify_all();
        // Only the core's reference goes here; handles still hold the StreamState and can drain
        // recv_chunks.
        c->streams_.erase(it);
        c->ready_.erase(stream_id);
        // Peer-opened streams hand their stream credit back. The counts are applied by
        // apply_credits_locked on the next receive batch or flush.
        if (!s->local) {
            if (stream_id & 0x2) {
                ++c->credit_uni_;
            } else {
                ++c->credit_bidi_;
            }
        }
        return 0;
    }
    // ngtcp2 0.12 never reports the close of a peer's unidirectional stream (fixed in later versions), so the
    // peer would never get its stream credit back. Such a stream is over for the transport once its FIN or
    // RESET_STREAM has arrived: give the credit back then and forget it (buffered data stays with the handle).
    void retire_remote_uni(std::int64_t stream_id) {
        // Returns early for bidirectional streams and for streams this endpoint opened. Those are
        // retired through on_stream_close instead.
        if (!(stream_id & 0x2) || ngtcp2_conn_is_local_stream(conn_, stream_id)) return;
        auto it = streams_.find(stream_id);
        if (it == streams_.end()) return;
        it->second->closed = true;
        it->second->wait->notify_all();
        streams_.erase(it);
        // Taken by apply_credits_locked as ngtcp2_conn_extend_max_streams_uni.
        ++credit_uni_;
    }
    static int on_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t code, void* user,
                               void*) {
        auto* c = self(user);
        auto it = c->streams_.find(stream_id);
        // Only the first reset code is kept. A repeated RESET_STREAM does not overwrite it or
        // retire the stream twice.
        if (it != c->streams_.end() && !it->second->recv_reset) {
            it->second->recv_reset = code;
            it->second->wait->notify_all();
            // Data buffered before the reset stays readable: stream_read checks recv_chunks before
            // recv_reset.
            c->retire_remote_uni(stream_id);
        }
        return 0;
    }
    // The peer asked us to stop sending on a stream. ngtcp2 0.12 answers STOP_SENDING with RESET_STREAM by itself
    // and tells the application nothing (its stream_stop_sending callback is about our own read side), so the
    // frames are picked up from the qlog of received packets.
    void peer_stopped_locked(std::int64_t stream_id, std::uint64_t code) {
        auto it = streams_.find(stream_id);
        if (it == streams_.end()) return;
        auto& s = *it->second;
        // Ignores streams with no send side and repeat reports. That makes duplicates from the
        // qlog scan or from flush_locked harmless: the first code wins.
        if (!s.has_send || s.stop_sending) return;
        s.stop_sending = code;
        // Removed from ready_ so flush_locked stops offering this stream's data to ngtcp2;
        // wants_send is also false from now on.
        ready_.erase(stream_id);
        s.wait->notify_all();
    }
    // More local stream ids became available. open_stream waiters blocked on
    // NGTCP2_ERR_STREAM_ID_BLOCKED retry after this.
    static int on_extend_max_local_streams(ngtcp2_conn*, std::uint64_t, void* user) {
        self(user)->conn_wait_->notify_all();
        return 0;
    }
    static int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user, void*) {
        auto* c = self(user);
        auto it = c->streams_.find(stream_id);
        if (it != c->streams_.end()) {
            // The peer raised this stream's limit. The stream goes back into ready_ only if it
            // still has data or a FIN pending, and the flush after the current receive batch picks
            // it up.
            it->second->blocked = false;
            if (it->second->wants_send()) c->ready_.insert(stream_id);
        }
        return 0;
    }
    static int on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user) {
        auto* c = self(user);
        ++c->received_datagrams_;
        c->dgram_in_.push_back(Bytes::copy_from(std::span(data, len)));
        // Beyond kMaxQueuedDatagrams the oldest unread datagram is dropped, so a reader that falls
        // behind loses the oldest datagrams, not the newest.
        if (c->dgram_in_.size() > kMaxQueuedDatagrams) c->dgram_in_.pop_front();
        c->conn_wait_->notify_all();
        return 0;
    }
    static int on_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
        // Read in process_packet_locked when ngtcp2 then reports draining, so the error becomes
        // Reset rather than a CONNECTION_CLOSE code.
        self(user)->stateless_reset_ = true;
        return 0;
    }
    static void on_qlog(void* user, std::uint32_t, const void* data, std::size_t len) {
        // Sent and lost packets are only visible in the qlog event stream.
        // So are the STOP_SENDING frames the peer sends (see peer_stopped_locked).
        auto* c = self(user);
        std::string_view text(static_cast<const char*>(data), len);
        // Finds each event name in the qlog chunk. The 8 added next skips the eight characters of
        // "name":" so the compare starts at the name itself.
        for (std::size_t p = 0; (p = text.find("\"name\":\"", p)) != std::string_view::npos;) {
            p += 8;
            // The compare lengths equal the literal lengths: 21, 20 and 25 characters.
            if (text.compare(p, 21, "transport:packet_sent") == 0) {
                ++c->sent_packets_;
            } else if (text.compare(p, 20, "recovery:packet_lost") == 0) {
                ++c->lost_packets_;
            } else if (text.compare(p, 25, "transport:packet_received") == 0) {
                // Passes everything from this event onward. A later event in the same chunk may be
                // scanned more than once, and peer_stopped_locked ignores the repeats.
                c->scan_stop_sending(text.substr(p));
            }
        }
    }
    void scan_stop_sending(std::string_view event) {
        static constexpr std::string_view kFrame = "{\"frame_type\":\"stop_sending\",\"stream_id\":";
        static constexpr std::string_view kCode = ",\"error_code\":";
        // Parses decimal digits from `at` and stops at the first non-digit, leaving `at` there. In
        // ...stream_id":4,"error_code":7 it yields 4 and then 7.
        auto number = [&](std::size_t& at) {
            std::uint64_t v = 0;
            for (; at < event.size() && event[at] >= '0' && event[at] <= '9'; ++at) v = v * 10 + (event[at] - '0');
            return v;
        };
        for (std::size_t p = 0; (p = event.find(kFrame, p)) != std::string_view::npos;) {
            p += kFrame.size();
            auto id = static_cast<std::int64_t>(number(p));
            // A stop_sending frame whose stream id is not directly followed by its error code is
            // skipped.
            if (event.compare(p, kCode.size(), kCode) != 0) continue;
            p += kCode.size();
            peer_stopped_locked(id, number(p));
        }
    }
    // Installed so that GnuTLS has a key-log hook during the handshake; it records nothing.
    static int on_keylog_fn(gnutls_session_t, const char*, const gnutls_datum_t*) { return 0; }

    std::shared_ptr<StreamState> stream_for(std::int64_t id) {
        auto it = streams_.find(id);
        if (it != streams_.end()) return it->second;
        // Local streams are only ever created by open_stream. An unknown local id means the stream
        // was already closed and erased.
        if (ngtcp2_conn_is_local_stream(conn_, id)) return nullptr;  // a local stream we already forgot
        auto s = std::make_shared<StreamState>();
        s->wait = std::make_shared<WaitPoint>(mu_);
        s->id = id;
        s->local = false;
        // Peer unidirectional streams have only a receive side; peer bidirectional streams have
        // both.
        bool uni = (id & 0x2) != 0;
        s->has_recv = true;
        s->has_send = !uni;
        streams_.emplace(id, s);
        (uni ? incoming_uni_ : incoming_bi_).push_back(s);
        // Wakes accept_stream waiters, which pop from incoming_bi_ or incoming_uni_.
        conn_wait_->notify_all();
        return s;
    }

    // --- driver
    asio::awaitable<void> receive_loop(std::shared_ptr<ConnectionCore> keep);
    void on_timer();
    void arm_timer_locked();
    void flush();              // takes mu_
    void flush_locked();       // writes everything ngtcp2 has to send
    void post_flush_locked();  // any thread, with mu_ held
    bool send_packet_locked(const std::uint8_t* data, std::size_t len);
    void process_packet_locked(const std::uint8_t* data, std::size_t len, const asio::ip::udp::endpoint& from);
    void apply_credits_locked();
    void discard_unread_locked(StreamState& s);  // drops a stream's unread bytes, giving their credit back
    void update_congestion_locked();
    void fail_locked(ConnectionError error, bool send_close, int liberr = 0);
    void enter_closing_locked(const ngtcp2_connection_close_error& ccerr);
    void enter_draining_locked();
    void terminate_locked();
    void teardown_locked();
    void notify_everyone_locked();
    // True only while the ngtcp2 connection exists and is handshaking or established. Closing,
    // Draining and Closed all count as gone for new work.
    bool alive_locked() const { return conn_ != nullptr && (phase_ == Phase::Handshaking || phase_ == Phase::Established); }
    std::optional<std::size_t> max_datagram_size_locked() const;
    // Falls back to a default-constructed ConnectionError when no error has been recorded.
    ConnectionError lost_error_locked() const { return error_.value_or(ConnectionError{}); }

    asio::any_io_executor ex_;
    asio::ip::udp::socket socket_;
    asio::steady_timer timer_;
    std::uint64_t id_ = 0;
    mutable std::mutex mu_;

    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t session_ = nullptr;
    gnutls_certificate_credentials_t cred_ = nullptr;
    ngtcp2_crypto_conn_ref conn_ref_{};
    // path_ points into these two buffers, and ngtcp2 keeps using path_ for the life of conn_.
    // They must not move or change while the connection exists.
    sockaddr_storage local_sa_{}, remote_sa_{};
    ngtcp2_path path_{};
    asio::ip::udp::endpoint local_, remote_;
    // True only when this side advertises a positive max_datagram_frame_size in start.
    bool datagrams_enabled_ = false;

    Phase phase_ = Phase::Handshaking;
    std::optional<ConnectionError> error_;
    bool stateless_reset_ = false;
    // Set by the first close() or abandon(). Every later call to either returns at once, so only
    // one closing sequence is ever posted.
    bool close_requested_ = false;
    // The CONNECTION_CLOSE built on entering Closing. It is resent from process_packet_locked
    // instead of asking ngtcp2 again.
    std::vector<std::uint8_t> close_packet_;
    Clock::time_point closing_deadline_{};
    std::uint64_t closing_rx_ = 0;           // packets received in the closing period
    std::uint64_t close_reply_at_ = 1;       // ... at which count our CONNECTION_CLOSE goes out again
    Clock::time_point last_close_sent_{};
    std::chrono::nanoseconds close_pto_{0};  // the PTO when the closing period began

    std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
    // Ordered by stream id, which lets flush_locked go round robin with lower_bound on a cursor.
    // Entries can go stale; flush drops them when wants_send is false.
    std::set<std::int64_t> ready_;  // streams with something to send
    std::deque<std::shared_ptr<StreamState>> incoming_bi_, incoming_uni_;
    // Stream credits counted by the close and retire callbacks and handed to ngtcp2 in one batch
    // by apply_credits_locked.
    std::uint64_t credit_bidi_ = 0, credit_uni_ = 0;
    // Pairs of stream id and byte count that were read or discarded. apply_credits_locked turns
    // them into stream and connection flow-control credit.
    std::vector<std::pair<std::int64_t, std::uint64_t>> pending_consumed_;
    std::shared_ptr<WaitPoint> conn_wait_ = std::make_shared<WaitPoint>(mu_);

    std::deque<Bytes> dgram_out_;
    std::deque<Bytes> dgram_in_;
    std::uint64_t next_dgram_id_ = 0;
    // Coalesces posts so that many send calls between two flushes queue a single flush on the
    // executor.
    bool flush_posted_ = false;
    bool write_blocked_ = false;  // socket send buffer full: waiting for writability
    // The one packet sendto could not take. It is retried when the socket becomes writable, before
    // anything new is written.
    std::vector<std::uint8_t> parked_packet_;

    // statistics
    std::uint64_t sent_packets_ = 0, lost_packets_ = 0, congestion_events_ = 0;
    std::uint64_t sent_datagrams_ = 0, received_datagrams_ = 0;
    // UINT64_MAX is the value ngtcp2 reports when no congestion recovery has started yet.
    ngtcp2_tstamp last_recovery_start_ = UINT64_MAX;
    // A default only; start replaces it with the configured send_buffer_limit.
    std::uint64_t send_buffer_limit_ = 1 << 20;
    std::uint64_t udp_tx_datagrams_ = 0, udp_tx_bytes_ = 0, udp_rx_datagrams_ = 0, udp_rx_bytes_ = 0;
    // Testing hooks: 0 disables dropping, and n drops every n-th outgoing or incoming UDP
    // datagram.
    std::uint32_t drop_tx_every_ = 0, drop_rx_every_ = 0;
    std::uint64_t tx_counter_ = 0, rx_counter_ = 0;

    // Large enough for any UDP datagram, so receive_from never truncates a packet before ngtcp2
    // sees it.
    std::array<std::uint8_t, 65536> rx_buf_{};
    std::array<std::uint8_t, kMaxPacket> tx_buf_{};

    friend class vask::common::quic::Connecting;
};

// A counted reference from the application's handles to the core: when the last handle goes, the connection
// is closed (code 0) or, before the handshake finished, abandoned.
class HandleRef {
public:
    explicit HandleRef(std::shared_ptr<ConnectionCore> core) : core(std::move(core)) {}
    ~HandleRef() {
        // Connecting::handshake sets established on success. Only then does dropping the last
        // handle send an application close; before that the attempt is abandoned.
        if (established) {
            core->close(0, "");
        } else {
            core->abandon();
        }
    }
    std::shared_ptr<ConnectionCore> core;
    bool established = false;
};

// ---------------------------------------------------------------------------------------------------------------
// Start

Result<void, ConnectStartError> ConnectionCore::start(const ClientConfig& config, const asio::ip::udp::endpoint& remote,
                                                      const std::string& server_name) {
    // Checks run before anything is allocated. A failure here leaves only the socket, which the
    // destructor closes.
    if (auto v = config.transport.validate(); !v) return fail(ConnectStartError{v.error()});
    if (config.tls.alpn.empty()) return fail(ConnectStartError{"no application protocol configured"});
    std::error_code ec;
    local_ = socket_.local_endpoint(ec);
    if (ec) return fail(ConnectStartError{"cannot read local address: " + ec.message()});
    // ngtcp2's path needs both addresses in the same family; an IPv6 remote on an IPv4 socket
    // fails here.
    if (remote.protocol() != local_.protocol()) return fail(ConnectStartError{"invalid remote address"});
    // Non-blocking, so receive_from in receive_loop and sendto in send_packet_locked return
    // would-block instead of stalling the executor.
    socket_.non_blocking(true, ec);
    if (ec) return fail(ConnectStartError{ec.message()});
    remote_ = remote;
    // Copies the endpoints into the member storage that path_ points to, which must stay valid as
    // long as conn_ does.
    std::memcpy(&local_sa_, local_.data(), local_.size());
    std::memcpy(&remote_sa_, remote.data(), remote.size());
    path_.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_);
    path_.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
    path_.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_);
    path_.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());

    // The crypto callbacks come from ngtcp2's GnuTLS helper library. The rest are this class's
    // static handlers, which reach the core through the user pointer passed to
    // ngtcp2_conn_client_new.
    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = on_rand;
    cb.get_new_connection_id = on_new_cid;
    cb.handshake_confirmed = on_handshake_confirmed;
    cb.recv_stream_data = on_recv_stream_data;
    cb.stream_open = on_stream_open;
    cb.acked_stream_data_offset = on_acked_stream_data_offset;
    cb.stream_close = on_stream_close;
    cb.stream_reset = on_stream_reset;
    cb.extend_max_local_streams_bidi = on_extend_max_local_streams;
    cb.extend_max_local_streams_uni = on_extend_max_local_streams;
    cb.extend_max_stream_data = on_extend_max_stream_data;
    cb.recv_datagram = on_recv_datagram;
    cb.recv_stateless_reset = on_recv_stateless_reset;

    ngtcp2_cid dcid, scid;
    // A random 18-byte initial destination id and a 16-byte source id; the qlog is keyed to this
    // dcid.
    dcid.datalen = 18;
    scid.datalen = 16;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen) != 0 ||
        gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen) != 0) {
        return fail(ConnectStartError{"random source failed"});
    }

    const auto& tc = config.transport;
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    settings.handshake_timeout = static_cast<ngtcp2_duration>(tc.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
    settings.qlog.write = on_qlog;
    settings.qlog.odcid = dcid;
    // These set how far ngtcp2 may grow its windows, never below 6 MiB per stream and 15 MiB per
    // connection. A configured 1 MiB stream window still starts at 1 MiB through the transport
    // parameters below.
    settings.max_stream_window = std::max<std::uint64_t>(tc.stream_receive_window, 6 * 1024 * 1024);
    settings.max_window = std::max<std::uint64_t>(tc.receive_window, 15 * 1024 * 1024);

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = tc.stream_receive_window;
    params.initial_max_stream_data_bidi_remote = tc.stream_receive_window;
    params.initial_max_stream_data_uni = tc.stream_receive_window;
    params.initial_max_data = tc.receive_window;
    params.initial_max_streams_bidi = tc.max_concurrent_bidi_streams;
    params.initial_max_streams_uni = tc.max_concurrent_uni_streams;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(tc.max_idle_timeout.count()) * NGTCP2_MILLISECONDS;
    params.max_datagram_frame_size = tc.max_datagram_frame_size;
    datagrams_enabled_ = tc.max_datagram_frame_size > 0;
    send_buffer_limit_ = tc.send_buffer_limit;

    // Passing this makes every callback's user pointer resolve to this core through self(). On
    // failure conn_ is reset so that teardown_locked does not delete it.
    int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                    nullptr, this);
    if (rv != 0) {
        conn_ = nullptr;
        return fail(ConnectStartError{std::string("could not start connection: ") + ngtcp2_strerror(rv)});
    }
    // A zero interval leaves keep-alive off; validate has already rejected negative values.
    if (tc.keep_alive_interval.count() > 0) {
        ngtcp2_conn_set_keep_alive_timeout(
            conn_, static_cast<ngtcp2_duration>(tc.keep_alive_interval.count()) * NGTCP2_MILLISECONDS);
    }

    // TLS session (TLS 1.3 only: QUIC requires it).
    auto tls_fail = [&](const char* what, int err) {
        return fail(ConnectStartError{std::string(what) + ": " + gnutls_strerror(err)});
    };
    if (int e = gnutls_certificate_allocate_credentials(&cred_); e != 0) return tls_fail("TLS credentials", e);
    // QUIC carries early data itself and sends no EndOfEarlyData message, hence these flags on the
    // client session.
    if (int e = gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
        e != 0) {
        session_ = nullptr;
        return tls_fail("TLS session", e);
    }
    // Only TLS 1.3, with middlebox compatibility mode off, because QUIC does not use that mode.
    if (int e = gnutls_priority_set_direct(session_, "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3",
                                           nullptr);
        e != 0) {
        return tls_fail("TLS priorities", e);
    }
    if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) {
        return fail(ConnectStartError{"TLS session could not be configured for QUIC"});
    }
    conn_ref_.get_conn = get_conn;
    conn_ref_.user_data = this;
    gnutls_session_set_ptr(session_, &conn_ref_);
    gnutls_session_set_keylog_function(session_, on_keylog_fn);
    if (int e = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_); e != 0) return tls_fail("TLS", e);

    // The datum entries point straight into the strings of config.tls.alpn.
    std::vector<gnutls_datum_t> protos;
    for (const auto& p : config.tls.alpn) {
        protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                          static_cast<unsigned int>(p.size())});
    }
    // With the mandatory flag, GnuTLS aborts the handshake if the server selects none of these
    // protocols.
    if (int e = gnutls_alpn_set_protocols(session_, protos.data(), static_cast<unsigned>(protos.size()),
                                          GNUTLS_ALPN_MANDATORY);
        e != 0) {
        return tls_fail("ALPN", e);
    }
    std::error_code addr_ec;
    asio::ip::make_address(server_name, addr_ec);
    // SNI is sent only for host names. A server_name that parses as an IP address skips it, and so
    // does an empty name.
    bool is_ip_literal = !addr_ec;
    if (config.tls.enable_sni && !server_name.empty() && !is_ip_literal) {
        if (int e = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, server_name.data(), server_name.size()); e != 0)
            return tls_fail("server name", e);
    }
    switch (config.tls.verifier) {
        case tls::VerifierKind::NoVerify:
            break;  // without a verify call GnuTLS accepts any certificate
        case tls::VerifierKind::System:
            gnutls_certificate_set_x509_system_trust(cred_);
            // Checks the certificate chain against the system trust store and the certificate's
            // names against server_name.
            gnutls_session_set_verify_cert(session_, server_name.c_str(), 0);
            break;
        case tls::VerifierKind::IgnoreHostname:
            gnutls_certificate_set_x509_system_trust(cred_);
            // A null host name makes GnuTLS check only the chain, against the system trust store.
            gnutls_session_set_verify_cert(session_, nullptr, 0);
            break;
    }
    ngtcp2_conn_set_tls_native_handle(conn_, session_);

    // The loop's strong reference keeps the core alive while it runs. It starts before the first
    // flush, so the server's replies have a reader waiting.
    asio::co_spawn(ex_, receive_loop(shared_from_this()), asio::detached);
    std::lock_guard lock(mu_);
    // The first flush writes the Initial packet(s) and arms the handshake and retransmission
    // timer.
    flush_locked();
    return {};
}

// ---------------------------------------------------------------------------------------------------------------
// Driver

asio::awaitable<void> ConnectionCore::receive_loop(std::shared_ptr<ConnectionCore> keep) {
    (void)keep;
    // Driver for incoming packets: wait for readability, drain the socket under the lock, then
    // apply credits and flush once for the whole batch.
    for (;;) {
        {
            std::lock_guard lock(mu_);
            // Checked before waiting because terminate_locked cancels the socket; a loop started
            // or resumed after that must not wait again.
            if (phase_ == Phase::Closed) co_return;
        }
        std::error_code ec;
        co_await socket_.async_wait(asio::ip::udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        std::lock_guard lock(mu_);
        if (phase_ == Phase::Closed) co_return;
        if (ec) {
            // Cancellation from socket_.cancel comes back as operation_aborted. If
            // terminate_locked caused it, the phase check above has already returned.
            if (ec == asio::error::operation_aborted) continue;
            fail_locked(ConnectionError{ConnectionError::Kind::TransportError, 0, "socket error: " + ec.message()},
                        false);
            co_return;
        }
        // At most 64 datagrams per wake-up. Outgoing replies and acknowledgements are then flushed
        // before more input is read.
        for (int i = 0; i < 64 && phase_ != Phase::Closed; ++i) {
            asio::ip::udp::endpoint from;
            std::size_t n = socket_.receive_from(asio::buffer(rx_buf_), from, 0, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) break;
            if (ec) {
                // ICMP errors (port unreachable) surface here on Linux: ignore, the handshake time-out decides.
                if (ec == asio::error::connection_refused) continue;
                break;
            }
            ++udp_rx_datagrams_;
            udp_rx_bytes_ += n;
            // Simulated loss: the datagram still counts in the receive statistics but never
            // reaches ngtcp2.
            if (drop_rx_every_ && ++rx_counter_ % drop_rx_every_ == 0) continue;
            process_packet_locked(rx_buf_.data(), n, from);
        }
        // Credit from reads and closed streams in this batch goes out in the same flush as the
        // acknowledgements.
        apply_credits_locked();
        flush_locked();
    }
}

void ConnectionCore::process_packet_locked(const std::uint8_t* data, std::size_t len,
                                           const asio::ip::udp::endpoint& from) {
    if (!conn_) return;
    // Packets from any other address are silently ignored.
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
        // last_close_sent_ and close_pto_ are set in enter_closing_locked. A packet arriving half
        // a PTO or more after the last send triggers a resend even between the power-of-two
        // counts.
        if (!close_packet_.empty() && (due || now - last_close_sent_ >= close_pto_ / 2)) {
            last_close_sent_ = now;
            send_packet_locked(close_packet_.data(), close_packet_.size());
        }
        return;
    }
    ngtcp2_pkt_info pi{};
    // Zero means the packet was accepted. Any callbacks it fired have already updated stream state
    // and woken waiters.
    int rv = ngtcp2_conn_read_pkt(conn_, &path_, &pi, data, len, now_ts());
    if (rv == 0) {
        update_congestion_locked();
        return;
    }
    switch (rv) {
        // ngtcp2 has seen the peer's CONNECTION_CLOSE or a stateless reset. The peer already knows
        // the connection is over, so nothing is sent; the connection just drains.
        case NGTCP2_ERR_DRAINING: {
            if (stateless_reset_) {
                error_ = ConnectionError{ConnectionError::Kind::Reset, 0, ""};
            } else {
                ngtcp2_connection_close_error ccerr;
                ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
                std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
                ConnectionError e;
                e.code = ccerr.error_code;
                e.reason = reason;
                // An application close becomes ApplicationClosed; any other close type is reported
                // as ConnectionClosed.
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
        // Undecryptable or discarded packets are dropped without affecting the connection.
        case NGTCP2_ERR_DISCARD_PKT:
        case NGTCP2_ERR_DECRYPT:
            return;
        case NGTCP2_ERR_CRYPTO: {
            std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
            const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
            // QUIC reports TLS alerts as crypto errors 0x100 plus the alert; alert 42 becomes
            // 0x12a. The close sent carries the same alert.
            fail_locked(ConnectionError{ConnectionError::Kind::TransportError, 0x100u + alert,
                                        name ? std::string(name) : std::string("TLS alert")},
                        true, rv);
            return;
        }
        // Other library errors map to a QUIC transport code, and a CONNECTION_CLOSE goes out.
        default:
            fail_locked(ConnectionError{ConnectionError::Kind::TransportError,
                                        ngtcp2_err_infer_quic_transport_error_code(rv), ngtcp2_strerror(rv)},
                        true, rv);
            return;
    }
}

// Hands the batched flow-control and stream credit to ngtcp2. Once the connection is no longer
// alive the batch is simply discarded.
void ConnectionCore::apply_credits_locked() {
    if (!alive_locked()) {
        pending_consumed_.clear();
        return;
    }
    for (auto [id, n] : pending_consumed_) {
        // Each consumed byte reopens the same amount of window on its stream and on the whole
        // connection.
        ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
        ngtcp2_conn_extend_max_offset(conn_, n);
    }
    pending_consumed_.clear();
    if (credit_bidi_) ngtcp2_conn_extend_max_streams_bidi(conn_, credit_bidi_);
    if (credit_uni_) ngtcp2_conn_extend_max_streams_uni(conn_, credit_uni_);
    credit_bidi_ = credit_uni_ = 0;
}

void ConnectionCore::on_timer() {
    std::lock_guard lock(mu_);
    if (phase_ == Phase::Closed || !conn_) return;
    // In Closing and Draining the timer serves only the closing deadline. An early wake-up just
    // re-arms it.
    if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
        if (Clock::now() >= closing_deadline_) {
            terminate_locked();
        } else {
            arm_timer_locked();
        }
        return;
    }
    // ngtcp2 retransmits, probes, sends keep-alives or detects idle and handshake time-outs here.
    int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
    if (rv != 0) {
        // Idle and handshake time-outs end the connection quietly as TimedOut, with no
        // CONNECTION_CLOSE sent.
        if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
            fail_locked(ConnectionError{ConnectionError::Kind::TimedOut, 0, ""}, false);
        } else {
            fail_locked(ConnectionError{ConnectionError::Kind::TransportError,
                                        ngtcp2_err_infer_quic_transport_error_code(rv), ngtcp2_strerror(rv)},
                        true, rv);
        }
        return;
    }
    update_congestion_locked();
    flush_locked();
}

// Counts distinct recovery start times. Start ts moving from UINT64_MAX to T counts 1, staying at
// T counts nothing, and moving on to T2 counts 2.
void ConnectionCore::update_congestion_locked() {
    // ngtcp2 has no counter of congestion events; each one moves the start of the recovery period.
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn_, &st);
    if (st.congestion_recovery_start_ts != last_recovery_start_) {
        if (st.congestion_recovery_start_ts != UINT64_MAX) ++congestion_events_;
        last_recovery_start_ = st.congestion_recovery_start_ts;
    }
}

// One timer serves two purposes: ngtcp2's next expiry while alive, and the closing deadline during
// Closing or Draining.
void ConnectionCore::arm_timer_locked() {
    if (phase_ == Phase::Closed || !conn_) return;
    Clock::time_point when;
    if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
        when = closing_deadline_;
    } else {
        ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
        // ngtcp2 has nothing scheduled, so any pending wait is cancelled.
        if (expiry == UINT64_MAX) {
            timer_.cancel();
            return;
        }
        // ngtcp2 timestamps come from now_ts, so they are nanoseconds on Clock's own epoch.
        when = Clock::time_point(std::chrono::nanoseconds(expiry));
    }
    // expires_at cancels the previous wait; that handler then sees an error and returns without
    // calling on_timer.
    timer_.expires_at(when);
    // A weak reference, so a pending timer does not keep a dropped connection alive.
    std::weak_ptr<ConnectionCore> weak = weak_from_this();
    timer_.async_wait([weak](std::error_code ec) {
        if (ec) return;
        if (auto c = weak.lock()) c->on_timer();
    });
}

// For callers outside the executor, or ones that must not flush inline. At most one flush is
// queued at a time.
void ConnectionCore::post_flush_locked() {
    if (flush_posted_) return;
    flush_posted_ = true;
    asio::post(ex_, [self = shared_from_this()] { self->flush(); });
}

void ConnectionCore::flush() {
    std::lock_guard lock(mu_);
    // Cleared before flushing, so a send that arrives during this flush can post another.
    flush_posted_ = false;
    apply_credits_locked();
    flush_locked();
}

// Returns false only when the packet was parked for later. The caller must then stop writing, or
// packets would go out in the wrong order.
bool ConnectionCore::send_packet_locked(const std::uint8_t* data, std::size_t len) {
    // Simulated loss: the packet counts as sent but never reaches the socket.
    if (drop_tx_every_ && ++tx_counter_ % drop_tx_every_ == 0) {
        ++udp_tx_datagrams_;
        udp_tx_bytes_ += len;
        return true;
    }
    for (;;) {
        // Sent directly on the native handle to remote_sa_, the same address ngtcp2 has in its
        // path.
        ssize_t n = ::sendto(socket_.native_handle(), data, len, 0, reinterpret_cast<const sockaddr*>(&remote_sa_),
                             static_cast<socklen_t>(remote_.size()));
        if (n >= 0) {
            ++udp_tx_datagrams_;
            udp_tx_bytes_ += len;
            return true;
        }
        if (errno == EINTR) continue;
        // On a full send buffer or no kernel buffers, the packet is kept and a single writability
        // wait resumes sending.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
            // Park the packet until the socket is writable again.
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
                        // If the parked packet blocks again, a new wait was set up by that call,
                        // so this handler stops there.
                        if (!c->send_packet_locked(packet.data(), packet.size())) return;
                    }
                    // Continues with whatever ngtcp2 has queued since the socket blocked.
                    c->flush_locked();
                }
            });
            return false;
        }
        // Other errors (e.g. ECONNREFUSED from an earlier ICMP): the packet is lost; QUIC recovers or times out.
        ++udp_tx_datagrams_;
        // The packet counts as sent; QUIC loss recovery deals with it.
        udp_tx_bytes_ += len;
        return true;
    }
}

void ConnectionCore::flush_locked() {
    // Once closing, draining or closed, only the deadline timer matters. ngtcp2 must not write
    // anything more.
    if (!alive_locked()) {
        arm_timer_locked();
        return;
    }
    // The writability handler in send_packet_locked resumes flushing, so writing now would
    // overtake the parked packet.
    if (write_blocked_) return;
    ngtcp2_tstamp ts = now_ts();
    ngtcp2_pkt_info pi{};
    int packets = 0;
    bool dgram_unaccepted_once = false;
    // Round-robin cursor over the ready set, kept as a stream id: ngtcp2 callbacks fired inside the write calls
    // (stream close, STOP_SENDING) erase from the set, which would invalidate an iterator held across them.
    std::int64_t cursor = 0;
    while (packets < kMaxPacketsPerFlush) {
        ngtcp2_ssize nwrite;
        // Queued datagrams take turns before stream data and are sent only after the handshake is
        // confirmed. Until then they wait in dgram_out_.
        bool want_dgram = datagrams_enabled_ && !dgram_out_.empty() && phase_ == Phase::Established;
        if (want_dgram) {
            auto max = max_datagram_size_locked();
            // A datagram larger than the current limit, or any datagram once the limit is gone, is
            // dropped for good.
            if (!max || dgram_out_.front().size() > *max) {
                dgram_out_.pop_front();  // cannot ever fit this path
                continue;
            }
            int accepted = 0;
            ngtcp2_vec vec{const_cast<std::uint8_t*>(dgram_out_.front().data()), dgram_out_.front().size()};
            nwrite = ngtcp2_conn_writev_datagram(conn_, nullptr, &pi, tx_buf_.data(), tx_buf_.size(), &accepted,
                                                 NGTCP2_WRITE_DATAGRAM_FLAG_MORE, next_dgram_id_, &vec, 1, ts);
            if (accepted) {
                ++sent_datagrams_;
                ++next_dgram_id_;
                dgram_out_.pop_front();
                dgram_unaccepted_once = false;
            }
            // The packet under construction still has room. The loop keeps filling it instead of
            // sending it now.
            if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
            if (nwrite < 0) {
                fail_locked(ConnectionError{ConnectionError::Kind::TransportError,
                                            ngtcp2_err_infer_quic_transport_error_code(static_cast<int>(nwrite)),
                                            ngtcp2_strerror(static_cast<int>(nwrite))},
                            true, static_cast<int>(nwrite));
                return;
            }
            // A datagram that did not fit into a packet that carried other data gets one more try
            // in a fresh packet, then is dropped.
            if (!accepted && nwrite > 0) {
                // It did not fit behind the other frames of this packet; try a fresh packet once.
                if (dgram_unaccepted_once) {
                    dgram_out_.pop_front();
                    dgram_unaccepted_once = false;
                } else {
                    dgram_unaccepted_once = true;
                }
            }
            // Zero bytes means congestion control or pacing stopped the write; the timer resumes
            // it.
            if (nwrite == 0) break;  // congestion or pacing limited
        } else {
            // Pick the next stream with data, round robin over the ready set.
            std::shared_ptr<StreamState> keep;  // a close callback inside the write may drop the map's reference
            StreamState* s = nullptr;
            while (!ready_.empty()) {
                // Round robin by id: with ready {0, 4, 8} and cursor 5 it picks 8, then cursor 9
                // wraps around to 0.
                auto it = ready_.lower_bound(cursor);
                if (it == ready_.end()) it = ready_.begin();
                auto sit = streams_.find(*it);
                // A stale entry (forgotten stream, or one that no longer wants to send) is
                // removed, and the search goes on from past it.
                if (sit == streams_.end() || !sit->second->wants_send()) {
                    cursor = *it + 1;
                    ready_.erase(it);
                    continue;
                }
                keep = sit->second;
                s = keep.get();
                break;
            }
            // After the write: move the cursor past this stream, dropping it from the ready set if asked.
            auto next_stream = [&](bool drop) {
                if (!s) return;
                cursor = s->id + 1;
                if (drop) ready_.erase(s->id);
            };
            // At most 16 vectors per call; the remaining chunks go in a later call.
            std::array<ngtcp2_vec, 16> iov;
            std::size_t niov = 0;
            std::uint32_t flags = 0;
            std::int64_t sid = -1;
            if (s) {
                sid = s->id;
                flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
                // Gather unsent bytes starting at sent_offset.
                std::uint64_t pos = s->send_buf_offset;
                for (const auto& chunk : s->send_buf) {
                    std::uint64_t end = pos + chunk.size();
                    if (end > s->sent_offset) {
                        std::uint64_t skip = s->sent_offset > pos ? s->sent_offset - pos : 0;
                        iov[niov++] = ngtcp2_vec{const_cast<std::uint8_t*>(chunk.data()) + skip,
                                                 static_cast<std::size_t>(chunk.size() - skip)};
                        if (niov == iov.size()) break;
                    }
                    pos = end;
                }
                // FIN is added only when the vector array did not fill up, so it never goes before
                // bytes that were left out of this call.
                bool all_data = niov < iov.size() || pos >= s->total_offset;
                if (s->fin_requested && !s->fin_sent && all_data) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            }
            ngtcp2_ssize ndatalen = -1;
            // With no stream (sid -1) ngtcp2 still writes acknowledgements, control frames and
            // retransmissions.
            nwrite = ngtcp2_conn_writev_stream(conn_, nullptr, &pi, tx_buf_.data(), tx_buf_.size(), &ndatalen, flags,
                                               sid, niov ? iov.data() : nullptr, niov, ts);
            // ndatalen is how many of the offered stream bytes ngtcp2 took. Only that many count
            // as sent.
            if (s && ndatalen >= 0) {
                s->sent_offset += static_cast<std::uint64_t>(ndatalen);
                // The FIN counts as sent only if every queued byte was taken with it; a partial
                // take leaves it for the next call.
                if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent_offset == s->total_offset) s->fin_sent = true;
                // Wakes stream_write callers waiting for unsent() to fall under the buffer limit.
                s->wait->notify_all();
            }
            if (nwrite < 0) {
                if (nwrite == NGTCP2_ERR_WRITE_MORE) {
                    next_stream(!s || !s->wants_send());
                    continue;
                }
                // The stream's flow-control window is full. It leaves ready_ until
                // on_extend_max_stream_data puts it back.
                if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                    if (s) s->blocked = true;
                    next_stream(true);
                    continue;
                }
                if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
                    // Shut without our doing: the peer stopped the stream (its code, should the qlog not have
                    // carried it, is unknown). Writers must not wait for credit that never comes.
                    if (s && !s->send_reset && !s->stop_sending) peer_stopped_locked(s->id, 0);
                    next_stream(true);
                    continue;
                }
                fail_locked(ConnectionError{ConnectionError::Kind::TransportError,
                                            ngtcp2_err_infer_quic_transport_error_code(static_cast<int>(nwrite)),
                                            ngtcp2_strerror(static_cast<int>(nwrite))},
                            true, static_cast<int>(nwrite));
                return;
            }
            // A stream that has written everything leaves ready_. One that still has data stays,
            // but the cursor moves past it.
            next_stream(s && !s->wants_send());
            // Zero means there is nothing more to send right now.
            if (nwrite == 0) break;
        }
        ++packets;
        if (!send_packet_locked(tx_buf_.data(), static_cast<std::size_t>(nwrite))) break;
    }
    // Tells ngtcp2 when packets were last sent, which its pacing uses for the next expiry.
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    // Hitting the per-flush cap hands the rest to a posted flush rather than holding the executor.
    if (packets >= kMaxPacketsPerFlush) post_flush_locked();
    arm_timer_locked();
}

// ---------------------------------------------------------------------------------------------------------------
// Ending

void ConnectionCore::notify_everyone_locked() {
    // Wakes waiters on the connection and on every stream it still knows, including streams not
    // yet accepted, so each rechecks error_ and phase_.
    conn_wait_->notify_all();
    for (auto& [id, s] : streams_) s->wait->notify_all();
    for (auto& s : incoming_bi_) s->wait->notify_all();
    for (auto& s : incoming_uni_) s->wait->notify_all();
}

// The first error recorded is the one every caller sees. With send_close a CONNECTION_CLOSE goes
// out and the closing period starts; without it the connection ends at once.
void ConnectionCore::fail_locked(ConnectionError error, bool send_close, int liberr) {
    if (!alive_locked()) return;
    if (!error_) error_ = std::move(error);
    if (send_close && conn_) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        // A TLS failure closes with its alert; other library errors map to a transport code. With
        // liberr zero the close carries the default error.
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

void ConnectionCore::enter_closing_locked(const ngtcp2_connection_close_error& ccerr) {
    notify_everyone_locked();
    // If ngtcp2 is already closing or draining it will not write another close, so the connection
    // ends immediately.
    if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) {
        terminate_locked();
        return;
    }
    ngtcp2_pkt_info pi{};
    std::array<std::uint8_t, kMaxPacket> buf;
    ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, nullptr, &pi, buf.data(), buf.size(), &ccerr, now_ts());
    // If no close packet could be built, the connection ends without one.
    if (n <= 0) {
        terminate_locked();
        return;
    }
    close_packet_.assign(buf.data(), buf.data() + n);
    phase_ = Phase::Closing;
    closing_rx_ = 0;
    close_reply_at_ = 1;
    last_close_sent_ = Clock::now();
    // Taken now for the half-PTO resend rule in process_packet_locked.
    close_pto_ = std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn_));
    // A parked packet is dropped and the write block cleared, so the close itself is attempted at
    // once.
    write_blocked_ = false;
    parked_packet_.clear();
    send_packet_locked(close_packet_.data(), close_packet_.size());
    // Per QUIC, the closing period lasts three times the PTO. on_timer ends it through
    // terminate_locked.
    closing_deadline_ = Clock::now() + std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_));
    arm_timer_locked();
}

// Draining sends nothing; it waits three PTOs so that late packets from the peer are absorbed,
// then on_timer terminates.
void ConnectionCore::enter_draining_locked() {
    phase_ = Phase::Draining;
    notify_everyone_locked();
    closing_deadline_ = Clock::now() + std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_));
    arm_timer_locked();
}

void ConnectionCore::terminate_locked() {
    if (phase_ == Phase::Closed) return;
    // Keeps any earlier error. A connection that ends with none recorded reports LocallyClosed.
    if (!error_) error_ = ConnectionError{ConnectionError::Kind::LocallyClosed, 0, ""};
    phase_ = Phase::Closed;
    notify_everyone_locked();
    timer_.cancel();
    std::error_code ec;
    // Cancels the pending readability wait. receive_loop then sees Closed and returns, releasing
    // its strong reference.
    socket_.cancel(ec);
    // The ngtcp2 and TLS objects stay until the core is destroyed: handles may still ask for statistics.
}

// Called only from the destructor, so nothing else can be using these objects.
void ConnectionCore::teardown_locked() {
    if (conn_) {
        ngtcp2_conn_del(conn_);
        conn_ = nullptr;
    }
    if (session_) {
        gnutls_deinit(session_);
        session_ = nullptr;
    }
    if (cred_) {
        gnutls_certificate_free_credentials(cred_);
        cred_ = nullptr;
    }
    std::error_code ec;
    socket_.close(ec);
}

// Callable from any thread. The ngtcp2 work is posted to the executor; only bookkeeping happens
// under the lock here.
void ConnectionCore::close(std::uint64_t code, std::string_view reason) {
    std::lock_guard lock(mu_);
    if (close_requested_) return;
    close_requested_ = true;
    std::string text(reason);
    asio::post(ex_, [self = shared_from_this(), code, text] {
        std::lock_guard inner(self->mu_);
        if (!self->alive_locked()) return;
        // An earlier error wins. Otherwise the connection reports LocallyClosed, not the
        // application code it sends to the peer.
        if (!self->error_) self->error_ = ConnectionError{ConnectionError::Kind::LocallyClosed, 0, ""};
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_application_error(
            &ccerr, code, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        self->enter_closing_locked(ccerr);
    });
    // Waiters learn at once that the connection is gone.
    if (!error_ && alive_locked()) error_ = ConnectionError{ConnectionError::Kind::LocallyClosed, 0, ""};
    // Posted after the close task, so waiters wake once Closing has begun, not before.
    asio::post(ex_, [self = shared_from_this()] {
        std::lock_guard inner(self->mu_);
        self->notify_everyone_locked();
    });
}

// Any thread. It sends one application close with code 0, if it can be built, then terminates
// without a closing period.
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
        // Tell the server once, then go without waiting for the closing period.
        ngtcp2_pkt_info pi{};
        std::array<std::uint8_t, kMaxPacket> buf;
        ngtcp2_ssize n = ngtcp2_conn_write_connection_close(self->conn_, nullptr, &pi, buf.data(), buf.size(),
                                                            &ccerr, now_ts());
        if (n > 0) self->send_packet_locked(buf.data(), static_cast<std::size_t>(n));
        self->terminate_locked();
    });
}

std::optional<ConnectionError> ConnectionCore::close_reason() const {
    std::lock_guard lock(mu_);
    // Reports nothing only while the connection is alive and no close or abandon was requested.
    // After close() it returns LocallyClosed even before the posted close runs.
    if (alive_locked() && !close_requested_) return std::nullopt;
    return error_.value_or(ConnectionError{});
}

// Waits until error_ is set, which happens on every path that ends the connection.
asio::awaitable<ConnectionError> ConnectionCore::closed() {
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(mu_);
            seen = conn_wait_->waiters.generation();
            if (error_) co_return *error_;
        }
        co_await common::detail::async_wait_change(conn_wait_, seen);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Handshake, streams, datagrams

asio::awaitable<Result<void, ConnectionError>> ConnectionCore::handshake() {
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(mu_);
            seen = conn_wait_->waiters.generation();
            // An error wins over an established phase, so a handshake that completed and then
            // failed still reports the failure.
            if (error_) co_return fail(*error_);
            if (phase_ == Phase::Established) co_return Result<void, ConnectionError>();
        }
        co_await common::detail::async_wait_change(conn_wait_, seen);
    }
}

std::string ConnectionCore::alpn() const {
    std::lock_guard lock(mu_);
    // Empty when no session exists or the server selected no protocol.
    if (!session_) return {};
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(session_, &proto) != 0) return {};
    return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

asio::awaitable<Result<std::shared_ptr<StreamState>, ConnectionError>> ConnectionCore::open_stream(bool bidi) {
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(mu_);
            seen = conn_wait_->waiters.generation();
            if (error_ || !alive_locked()) co_return fail(lost_error_locked());
            std::int64_t id = -1;
            // When ngtcp2 is out of stream ids, the wait ends on the next
            // on_extend_max_local_streams notification.
            int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                          : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
            if (rv == 0) {
                auto s = std::make_shared<StreamState>();
                s->wait = std::make_shared<WaitPoint>(mu_);
                s->id = id;
                s->local = true;
                s->has_send = true;
                // A local unidirectional stream has only a send side.
                s->has_recv = bidi;
                streams_.emplace(id, s);
                co_return s;
            }
            if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
                co_return fail(ConnectionError{ConnectionError::Kind::TransportError, 0, ngtcp2_strerror(rv)});
            }
        }
        co_await common::detail::async_wait_change(conn_wait_, seen);
    }
}

asio::awaitable<Result<std::shared_ptr<StreamState>, ConnectionError>> ConnectionCore::accept_stream(bool bidi) {
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(mu_);
            seen = conn_wait_->waiters.generation();
            auto& q = bidi ? incoming_bi_ : incoming_uni_;
            // Streams queued before the connection failed are still handed out; the error is
            // returned only once the queue is empty.
            if (!q.empty()) {
                auto s = q.front();
                q.pop_front();
                co_return s;
            }
            if (error_ || !alive_locked()) co_return fail(lost_error_locked());
        }
        co_await common::detail::async_wait_change(conn_wait_, seen);
    }
}

// Payload limit: the smaller of what fits a packet on the current path and what the peer's frame
// limit allows. With a 1200-byte path and an 18-byte dcid, the overhead is 42 and the path allows
// 1158.
std::optional<std::size_t> ConnectionCore::max_datagram_size_locked() const {
    if (!conn_ || !datagrams_enabled_ || phase_ != Phase::Established) return std::nullopt;
    const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_);
    if (!rp || rp->max_datagram_frame_size == 0) return std::nullopt;
    std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(conn_);
    // Short header (1 + DCID + up to 4 packet-number bytes), AEAD tag, frame type and a 2-byte length.
    std::size_t overhead = 1 + dcid->datalen + 4 + 16 + 1 + 2;
    if (path <= overhead) return std::nullopt;
    std::size_t by_path = path - overhead;
    // The peer's limit covers the whole frame, so the type byte and 2-byte length are taken off:
    // 1200 becomes 1197. Below 3 the result is 0.
    std::size_t by_peer = rp->max_datagram_frame_size > 3 ? static_cast<std::size_t>(rp->max_datagram_frame_size - 3) : 0;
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
    // Before the handshake is confirmed the size cannot be checked. flush_locked later drops
    // datagrams that turn out too large.
    if (phase_ == Phase::Established) {
        auto max = max_datagram_size_locked();
        if (!max) return fail(SendDatagramError::UnsupportedByPeer);
        if (data.size() > *max) return fail(SendDatagramError::TooLarge);
    }
    dgram_out_.push_back(std::move(data));
    // A full queue loses its oldest datagram, not the new one.
    if (dgram_out_.size() > kMaxQueuedDatagrams) dgram_out_.pop_front();
    post_flush_locked();
    return {};
}

asio::awaitable<Result<Bytes, ConnectionError>> ConnectionCore::read_datagram() {
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(mu_);
            seen = conn_wait_->waiters.generation();
            // Datagrams that arrived before the connection ended are still delivered before the
            // error.
            if (!dgram_in_.empty()) {
                Bytes b = std::move(dgram_in_.front());
                dgram_in_.pop_front();
                co_return b;
            }
            if (error_ || !alive_locked()) co_return fail(lost_error_locked());
        }
        co_await common::detail::async_wait_change(conn_wait_, seen);
    }
}

ConnectionStats ConnectionCore::stats() const {
    std::lock_guard lock(mu_);
    ConnectionStats out;
    if (conn_) {
        ngtcp2_conn_stat st;
        ngtcp2_conn_get_conn_stat(conn_, &st);
        out.rtt = std::chrono::nanoseconds(st.smoothed_rtt);
        // UINT64_MAX means no RTT sample yet; it is reported as 0.
        out.min_rtt = std::chrono::nanoseconds(st.min_rtt == UINT64_MAX ? 0 : st.min_rtt);
        out.cwnd = st.cwnd;
    }
    out.congestion_events = congestion_events_;
    out.sent_packets = sent_packets_;
    out.lost_packets = lost_packets_;
    out.udp_tx_datagrams = udp_tx_datagrams_;
    out.udp_tx_bytes = udp_tx_bytes_;
    out.udp_rx_datagrams = udp_rx_datagrams_;
    out.udp_rx_bytes = udp_rx_bytes_;
    out.sent_datagrams = sent_datagrams_;
    out.received_datagrams = received_datagrams_;
    return out;
}

asio::awaitable<Result<void, WriteError>> ConnectionCore::stream_write(const std::shared_ptr<StreamState>& s,
                                                                       Bytes data) {
    // Check order sets which error a writer sees. A peer stop beats a local finish or reset, and
    // both beat connection loss.
    auto write_error = [&]() -> std::optional<WriteError> {
        if (s->stop_sending) return WriteError{WriteError::Kind::Stopped, *s->stop_sending, {}};
        if (s->send_reset || s->fin_requested) return WriteError{WriteError::Kind::ClosedStream, 0, {}};
        if (error_ || !alive_locked()) return WriteError{WriteError::Kind::ConnectionLost, 0, lost_error_locked()};
        if (s->closed) return WriteError{WriteError::Kind::ClosedStream, 0, {}};
        return std::nullopt;
    };
    // Captured once; start sets this field before any stream exists.
    const std::uint64_t limit = send_buffer_limit_;
    {
        std::lock_guard lock(mu_);
        if (auto e = write_error()) co_return fail(*e);
        // An empty write queues nothing but still waits below, like any other write.
        if (!data.empty()) {
            s->total_offset += data.size();
            s->send_buf.push_back(std::move(data));
            ready_.insert(s->id);
            post_flush_locked();
        }
    }
    // Wait while too much is still unsent.
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(mu_);
            seen = s->wait->waiters.generation();
            // Back-pressure counts only bytes not yet handed to ngtcp2. With a 1 MiB limit and 3
            // MiB queued, the writer resumes after 2 MiB have gone out.
            if (s->unsent() <= limit) co_return Result<void, WriteError>();
            if (auto e = write_error()) {
                // A finish that arrived while this write waited does not fail it: its data is
                // already queued ahead of the FIN.
                if (e->kind != WriteError::Kind::ClosedStream || !s->fin_requested) co_return fail(*e);
                co_return Result<void, WriteError>();
            }
        }
        co_await common::detail::async_wait_change(s->wait, seen);
    }
}

Result<void, WriteError> ConnectionCore::stream_finish(const std::shared_ptr<StreamState>& s) {
    std::lock_guard lock(mu_);
    // A second finish, or a finish after a reset, is a closed stream. A peer stop is reported with
    // its code.
    if (s->fin_requested || s->send_reset) return fail(WriteError{WriteError::Kind::ClosedStream, 0, {}});
    if (s->stop_sending) return fail(WriteError{WriteError::Kind::Stopped, *s->stop_sending, {}});
    if (error_ || !alive_locked()) return fail(WriteError{WriteError::Kind::ConnectionLost, 0, lost_error_locked()});
    s->fin_requested = true;
    ready_.insert(s->id);
    post_flush_locked();
    return {};
}

Result<void, WriteError> ConnectionCore::stream_reset(const std::shared_ptr<StreamState>& s, std::uint64_t code) {
    std::lock_guard lock(mu_);
    // A stream whose FIN is sent and whose data is all acknowledged cannot be reset any more, and
    // neither can one ngtcp2 already closed.
    if (s->send_reset || (s->fin_requested && s->fin_sent && s->send_buf.empty()) || s->closed)
        return fail(WriteError{WriteError::Kind::ClosedStream, 0, {}});
    if (error_ || !alive_locked()) return fail(WriteError{WriteError::Kind::ConnectionLost, 0, lost_error_locked()});
    s->send_reset = true;
    ready_.erase(s->id);
    // ngtcp2 queues a RESET_STREAM with this code, and the posted flush sends it.
    ngtcp2_conn_shutdown_stream_write(conn_, s->id, code);
    s->wait->notify_all();
    post_flush_locked();
    return {};
}

asio::awaitable<std::optional<std::uint64_t>> ConnectionCore::stream_stopped(std::shared_ptr<StreamState> s) {
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(mu_);
            seen = s->wait->waiters.generation();
            // Returns the peer's STOP_SENDING code. Returns nothing once a stop can no longer
            // matter: the stream was reset or closed, all data and the FIN were acknowledged, or
            // the connection ended.
            if (s->stop_sending) co_return s->stop_sending;
            if (s->send_reset || s->closed || (s->fin_sent && s->send_buf.empty()) || error_ || !alive_locked())
                co_return std::nullopt;
        }
        co_await common::detail::async_wait_change(s->wait, seen);
    }
}

asio::awaitable<Result<std::optional<Bytes>, ReadError>> ConnectionCore::stream_read(std::shared_ptr<StreamState> s,
                                                                                     std::size_t max) {
    // A zero maximum would return empty chunks forever, so at least one byte is read.
    if (max == 0) max = 1;
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(mu_);
            seen = s->wait->waiters.generation();
            if (s->recv_stopped) co_return fail(ReadError{ReadError::Kind::ClosedStream, 0, {}});
            if (!s->recv_chunks.empty()) {
                Bytes& front = s->recv_chunks.front();
                Bytes out;
                // Whole chunks are handed out without copying. A chunk of 1000 with max 300 yields
                // 300 and keeps 700 at the front.
                if (front.size() <= max) {
                    out = std::move(front);
                    s->recv_chunks.pop_front();
                } else {
                    out = front.slice(0, max);
                    front.advance(max);
                }
                // Every delivered byte gives credit back to the peer, in the posted flush.
                pending_consumed_.emplace_back(s->id, out.size());
                post_flush_locked();
                co_return std::optional<Bytes>(std::move(out));
            }
            // The end is reported only after all buffered data has been read.
            if (s->recv_fin) {
                s->recv_eof_read = true;
                co_return std::optional<Bytes>();
            }
            // A reset is reported only after the data that arrived before it has been read.
            if (s->recv_reset) co_return fail(ReadError{ReadError::Kind::Reset, *s->recv_reset, {}});
            if (error_ || !alive_locked())
                co_return fail(ReadError{ReadError::Kind::ConnectionLost, 0, lost_error_locked()});
        }
        co_await common::detail::async_wait_change(s->wait, seen);
    }
}

Result<void, ReadError> ConnectionCore::stream_stop(const std::shared_ptr<StreamState>& s, std::uint64_t code) {
    std::lock_guard lock(mu_);
    if (s->recv_stopped) return fail(ReadError{ReadError::Kind::ClosedStream, 0, {}});
    s->recv_stopped = true;
    discard_unread_locked(*s);
    s->wait->notify_all();
    // Only a stream that is still receiving is shut down on the wire; otherwise just local state
    // changes.
    if (alive_locked() && !s->closed && !s->recv_fin && !s->recv_reset) {
        ngtcp2_conn_shutdown_stream_read(conn_, s->id, code);
        post_flush_locked();
    }
    return {};
}

void ConnectionCore::discard_unread_locked(StreamState& s) {
    std::uint64_t unread = 0;
    for (auto& c : s.recv_chunks) unread += c.size();
    s.recv_chunks.clear();
    // Thrown away counts as consumed: the peer gets the credit back, or the connection's window would shrink for
    // good (also when the stream's end has already arrived and the stream is over for the transport).
    if (unread > 0 && alive_locked()) {
        pending_consumed_.emplace_back(s.id, unread);
        post_flush_locked();
    }
}

// Dropping a send handle finishes the stream gracefully. Data already queued is still sent,
// followed by a FIN.
void ConnectionCore::stream_dropped_send(const std::shared_ptr<StreamState>& s) {
    std::lock_guard lock(mu_);
    if (s->fin_requested || s->send_reset || s->stop_sending || !alive_locked() || s->closed) return;
    s->fin_requested = true;
    ready_.insert(s->id);
    post_flush_locked();
}

void ConnectionCore::stream_dropped_recv(const std::shared_ptr<StreamState>& s) {
    {
        std::lock_guard lock(mu_);
        // Nothing to do after our own stop or after the application has read the end.
        if (s->recv_stopped || s->recv_eof_read) return;
        if (s->recv_reset || s->closed || s->recv_fin || !alive_locked()) {
            // Nothing to stop any more; only the unread bytes are left to account for.
            discard_unread_locked(*s);
            return;
        }
    }
    (void)stream_stop(s, 0);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------------------------
// Handles

SendStream::SendStream(std::shared_ptr<detail::HandleRef> ref, std::shared_ptr<detail::StreamState> state)
    : ref_(std::move(ref)), state_(std::move(state)) {}
// A moved-from handle has a null state_, so its destructor posts nothing.
SendStream::SendStream(SendStream&&) noexcept = default;
// The stream this handle held is finished before the other one is taken over, just as if this
// handle had been destroyed.
SendStream& SendStream::operator=(SendStream&& other) noexcept {
    if (this != &other) {
        if (state_ && ref_) {
            auto core = ref_->core;
            auto st = state_;
            asio::post(core->executor(), [core, st] { core->stream_dropped_send(st); });
        }
        ref_ = std::move(other.ref_);
        state_ = std::move(other.state_);
    }
    return *this;
}
// The handle may be dropped on any thread, so the finish is posted to the executor. The captured
// core and state stay alive until it runs.
SendStream::~SendStream() {
    if (state_ && ref_) {
        auto core = ref_->core;
        auto st = state_;
        asio::post(core->executor(), [core, st] { core->stream_dropped_send(st); });
    }
}
// A moved-from handle reports id 0.
std::uint64_t SendStream::id() const { return state_ ? static_cast<std::uint64_t>(state_->id) : 0; }
asio::awaitable<Result<void, WriteError>> SendStream::write(Bytes data) {
    co_return co_await ref_->core->stream_write(state_, std::move(data));
}
Result<void, WriteError> SendStream::finish() { return ref_->core->stream_finish(state_); }
Result<void, WriteError> SendStream::reset(std::uint64_t code) { return ref_->core->stream_reset(state_, code); }
asio::awaitable<std::optional<std::uint64_t>> SendStream::stopped() {
    co_return co_await ref_->core->stream_stopped(state_);
}

RecvStream::RecvStream(std::shared_ptr<detail::HandleRef> ref, std::shared_ptr<detail::StreamState> state)
    : ref_(std::move(ref)), state_(std::move(state)) {}
RecvStream::RecvStream(RecvStream&&) noexcept = default;
RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
    if (this != &other) {
        if (state_ && ref_) {
            auto core = ref_->core;
            auto st = state_;
            asio::post(core->executor(), [core, st] { core->stream_dropped_recv(st); });
        }
        ref_ = std::move(other.ref_);
        state_ = std::move(other.state_);
    }
    return *this;
}
RecvStream::~RecvStream() {
    if (state_ && ref_) {
        auto core = ref_->core;
        auto st = state_;
        asio::post(core->executor(), [core, st] { core->stream_dropped_recv(st); });
    }
}
std::uint64_t RecvStream::id() const { return state_ ? static_cast<std::uint64_t>(state_->id) : 0; }
asio::awaitable<Result<std::optional<Bytes>, ReadError>> RecvStream::read(std::size_t max) {
    co_return co_await ref_->core->stream_read(state_, max);
}
// Reads until exactly n bytes have arrived. For n = 10 it might read 6, then ask for at most 4.
asio::awaitable<Result<Bytes, ReadExactError>> RecvStream::read_exact(std::size_t n) {
    BytesMut gathered;
    Bytes single;
    std::size_t have = 0;
    while (have < n) {
        auto r = co_await ref_->core->stream_read(state_, n - have);
        if (!r) co_return fail(ReadExactError{false, r.error()});
        // A FIN before n bytes counts as finished early, not as a read error.
        if (!r->has_value()) co_return fail(ReadExactError{true, {}});
        Bytes chunk = std::move(**r);
        // If the first chunk is exactly n bytes, it is returned without copying.
        if (have == 0 && chunk.size() == n) co_return chunk;
        if (gathered.empty()) gathered.reserve(n);
        gathered.insert(gathered.end(), chunk.begin(), chunk.end());
        have += chunk.size();
    }
    co_return Bytes(std::move(gathered));
}
asio::awaitable<Result<Bytes, ReadExactError>> RecvStream::read_to_end(std::size_t limit) {
    BytesMut gathered;
    for (;;) {
        auto r = co_await ref_->core->stream_read(state_, 65536);
        if (!r) co_return fail(ReadExactError{false, r.error()});
        if (!r->has_value()) co_return Bytes(std::move(gathered));
        // Going past the limit fails with ClosedStream. With limit 100, 80 gathered and a 30-byte
        // chunk, the read fails and the chunk is dropped.
        if (gathered.size() + (*r)->size() > limit) {
            co_return fail(ReadExactError{false, ReadError{ReadError::Kind::ClosedStream, 0, {}}});
        }
        gathered.insert(gathered.end(), (*r)->begin(), (*r)->end());
    }
}
Result<void, ReadError> RecvStream::stop(std::uint64_t code) { return ref_->core->stream_stop(state_, code); }

asio::awaitable<Result<std::pair<SendStream, RecvStream>, ConnectionError>> Connection::open_bi() {
    auto r = co_await ref_->core->open_stream(true);
    if (!r) co_return fail(r.error());
    // Both halves share one StreamState and the same HandleRef, so the connection stays up while
    // either half exists.
    co_return std::pair<SendStream, RecvStream>(SendStream(ref_, *r), RecvStream(ref_, *r));
}
asio::awaitable<Result<SendStream, ConnectionError>> Connection::open_uni() {
    auto r = co_await ref_->core->open_stream(false);
    if (!r) co_return fail(r.error());
    co_return SendStream(ref_, *r);
}
asio::awaitable<Result<std::pair<SendStream, RecvStream>, ConnectionError>> Connection::accept_bi() {
    auto r = co_await ref_->core->accept_stream(true);
    if (!r) co_return fail(r.error());
    co_return std::pair<SendStream, RecvStream>(SendStream(ref_, *r), RecvStream(ref_, *r));
}
asio::awaitable<Result<RecvStream, ConnectionError>> Connection::accept_uni() {
    auto r = co_await ref_->core->accept_stream(false);
    if (!r) co_return fail(r.error());
    co_return RecvStream(ref_, *r);
}
Result<void, SendDatagramError> Connection::send_datagram(Bytes data) {
    return ref_->core->send_datagram(std::move(data));
}
std::optional<std::size_t> Connection::max_datagram_size() const { return ref_->core->max_datagram_size(); }
asio::awaitable<Result<Bytes, ConnectionError>> Connection::read_datagram() {
    co_return co_await ref_->core->read_datagram();
}
void Connection::close(std::uint64_t code, std::string_view reason) { ref_->core->close(code, reason); }
asio::awaitable<ConnectionError> Connection::closed() { co_return co_await ref_->core->closed(); }
std::optional<ConnectionError> Connection::close_reason() const { return ref_->core->close_reason(); }
ConnectionStats Connection::stats() const { return ref_->core->stats(); }
asio::ip::udp::endpoint Connection::remote_address() const { return ref_->core->remote_address(); }
asio::ip::udp::endpoint Connection::local_address() const { return ref_->core->local_address(); }
std::string Connection::alpn() const { return ref_->core->alpn(); }
std::uint64_t Connection::stable_id() const { return ref_->core->stable_id(); }
void Connection::set_drop_every(std::uint32_t tx, std::uint32_t rx) { ref_->core->set_drop_every(tx, rx); }

asio::awaitable<Result<Connection, ConnectionError>> Connecting::handshake() {
    auto r = co_await ref_->core->handshake();
    if (!r) co_return fail(r.error());
    // From now on, dropping the last handle sends a close instead of abandoning the attempt.
    ref_->established = true;
    co_return Connection(ref_);
}

struct Endpoint::Socket {
    asio::any_io_executor ex;
    asio::ip::udp::socket socket;
};

Endpoint::Endpoint(std::unique_ptr<Socket> socket) : socket_(std::move(socket)) {}
Endpoint::Endpoint(Endpoint&&) noexcept = default;
Endpoint& Endpoint::operator=(Endpoint&&) noexcept = default;
Endpoint::~Endpoint() = default;

// Opens and binds a UDP socket. The socket is used by at most one connection, taken over by
// connect.
Result<Endpoint, std::error_code> Endpoint::client(const asio::any_io_executor& ex,
                                                   const asio::ip::udp::endpoint& local) {
    asio::ip::udp::socket socket(ex);
    std::error_code ec;
    socket.open(local.protocol(), ec);
    if (ec) return fail(ec);
    socket.bind(local, ec);
    if (ec) return fail(ec);
    return Endpoint(std::make_unique<Socket>(Socket{ex, std::move(socket)}));
}

Result<asio::ip::udp::endpoint, std::error_code> Endpoint::local_address() const {
    if (!socket_) return fail(std::make_error_code(std::errc::bad_file_descriptor));
    std::error_code ec;
    auto ep = socket_->socket.local_endpoint(ec);
    if (ec) return fail(ec);
    return ep;
}

Result<Connecting, ConnectStartError> Endpoint::connect(const ClientConfig& config,
                                                        const asio::ip::udp::endpoint& remote,
                                                        const std::string& server_name) {
    // An Endpoint supports one connect call. The socket moves into the core, so any later call
    // fails here.
    if (!socket_) return fail(ConnectStartError{"endpoint already used"});
    auto core = std::make_shared<detail::ConnectionCore>(socket_->ex, std::move(socket_->socket));
    socket_.reset();
    auto r = core->start(config, remote, server_name);
    // The core is not shared yet, so it is destroyed on return; its destructor frees what start
    // managed to allocate and closes the socket.
    if (!r) return fail(r.error());
    // The first handle's HandleRef starts out not established, so dropping Connecting abandons the
    // attempt.
    return Connecting(std::make_shared<detail::HandleRef>(core));
}

}  // namespace vask::common::quic
