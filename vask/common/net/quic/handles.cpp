// The public handles of the QUIC transport (connection, stream halves, connecting, endpoint) over the core, and
// the facts a connection reports about itself.
#include <asio/post.hpp>

#include "vask/common/net/quic/detail/core.h"

namespace vask::common::quic {

namespace detail {

// Copies everything under the connection's lock, so the library's statistics and the core's
// counters form one snapshot. Without conn_ the RTT and window fields keep their defaults, while
// the counters are still reported.
ConnectionStats ConnectionCore::stats() const {
    std::lock_guard lock(mu_);
    ConnectionStats out;
    if (conn_) {
        ngtcp2_conn_stat st;
        ngtcp2_conn_get_conn_stat(conn_, &st);
        out.rtt = std::chrono::nanoseconds(st.smoothed_rtt);
        // A minimum RTT of UINT64_MAX is taken as no sample yet and reported as zero.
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
    out.dropped_datagrams = dropped_datagrams_;
    return out;
}

std::uint64_t ConnectionCore::peer_bidi_streams_allowed() const {
    std::lock_guard lock(mu_);
    return peer_bidi_allowed_;
}

// Read under the connection's lock, like the core's other getters.
std::string ConnectionCore::alpn() const {
    std::lock_guard lock(mu_);
    return tls_.alpn();
}

}  // namespace detail


SendStream::SendStream(std::shared_ptr<detail::HandleRef> ref, std::shared_ptr<detail::StreamState> state)
    : ref_(std::move(ref)), state_(std::move(state)) {}
SendStream::SendStream(SendStream&&) noexcept = default;
// The stream this handle held is given up first, exactly as the destructor does, posted to the
// core's executor; only then is the other's state taken.
SendStream& SendStream::operator=(SendStream&& other) noexcept {
    if (this != &other) {
        if (state_ && ref_) {
            auto core = ref_->core;
            auto st = state_;
            // The lambda holds both core and state by shared pointer, so both live until it runs
            // even when every handle is gone.
            asio::post(core->executor(), [core, st] { core->stream_dropped_send(st); });
        }
        ref_ = std::move(other.ref_);
        state_ = std::move(other.state_);
    }
    return *this;
}
// A moved-from handle has no state_ and posts nothing.
SendStream::~SendStream() {
    if (state_ && ref_) {
        auto core = ref_->core;
        auto st = state_;
        asio::post(core->executor(), [core, st] { core->stream_dropped_send(st); });
    }
}
// A handle without state reports id 0.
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
// Same as SendStream's, but it reports the receive half through stream_dropped_recv, so the two
// halves of a bidirectional stream are given up independently.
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
// Each read asks for at most the bytes still missing, so the total never exceeds n. A first chunk
// of exactly n bytes is returned as is; otherwise chunks are appended into one buffer reserved to
// n. Example: n = 10, chunks of 4 then 6, so have goes 4 then 10 and the loop ends.
asio::awaitable<Result<Bytes, ReadExactError>> RecvStream::read_exact(std::size_t n) {
    BytesMut gathered;
    Bytes single;
    std::size_t have = 0;
    while (have < n) {
        auto r = co_await ref_->core->stream_read(state_, n - have);
        if (!r) co_return fail(ReadExactError{false, r.error()});
        // An empty optional is the end of the stream: ending before n bytes fails as
        // finished_early, and what was gathered is dropped.
        if (!r->has_value()) co_return fail(ReadExactError{true, {}});
        Bytes chunk = std::move(**r);
        if (have == 0 && chunk.size() == n) co_return chunk;
        if (gathered.empty()) gathered.reserve(n);
        gathered.insert(gathered.end(), chunk.begin(), chunk.end());
        have += chunk.size();
    }
    co_return Bytes(std::move(gathered));
}
// Reads chunks of up to 65536 bytes until the stream ends; a stream that ends with nothing read
// gives an empty result.
asio::awaitable<Result<Bytes, ReadExactError>> RecvStream::read_to_end(std::size_t limit) {
    BytesMut gathered;
    for (;;) {
        auto r = co_await ref_->core->stream_read(state_, 65536);
        if (!r) co_return fail(ReadExactError{false, r.error()});
        if (!r->has_value()) co_return Bytes(std::move(gathered));
        // Going over limit fails as a ClosedStream read error, not finished_early, and the chunk
        // that overflowed is not appended. Example: limit 100 with 80 gathered, and a 30-byte
        // chunk makes 110 > 100, so it fails.
        if (gathered.size() + (*r)->size() > limit) {
            co_return fail(ReadExactError{false, ReadError{ReadError::Kind::ClosedStream, 0, {}}});
        }
        gathered.insert(gathered.end(), (*r)->begin(), (*r)->end());
    }
}
Result<void, ReadError> RecvStream::stop(std::uint64_t code) { return ref_->core->stream_stop(state_, code); }

// Both halves share one StreamState and one HandleRef; each half's drop reports only its own
// direction.
asio::awaitable<Result<std::pair<SendStream, RecvStream>, ConnectionError>> Connection::open_bi() {
    auto r = co_await ref_->core->open_stream(true);
    if (!r) co_return fail(r.error());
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
std::uint64_t Connection::peer_bidi_streams_allowed() const { return ref_->core->peer_bidi_streams_allowed(); }
asio::ip::udp::endpoint Connection::remote_address() const { return ref_->core->remote_address(); }
asio::ip::udp::endpoint Connection::local_address() const { return ref_->core->local_address(); }
std::string Connection::alpn() const { return ref_->core->alpn(); }
std::uint64_t Connection::stable_id() const { return ref_->core->stable_id(); }

// The shared HandleRef is marked established only after the handshake succeeded, before the
// Connection is made from it.
asio::awaitable<Result<Connection, ConnectionError>> Connecting::handshake() {
    auto r = co_await ref_->core->handshake();
    if (!r) co_return fail(r.error());
    ref_->established = true;
    co_return Connection(ref_);
}

// Keeps the executor with the socket, because the core that takes the socket over is built on that
// executor.
struct Endpoint::Socket {
    asio::any_io_executor ex;
    asio::ip::udp::socket socket;
};

Endpoint::Endpoint(std::unique_ptr<Socket> socket) : socket_(std::move(socket)) {}
Endpoint::Endpoint(Endpoint&&) noexcept = default;
Endpoint& Endpoint::operator=(Endpoint&&) noexcept = default;
Endpoint::~Endpoint() = default;

// Opens a socket for the local endpoint's protocol and binds it. An open or bind error is returned
// as is, and the socket is not kept.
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
    // An endpoint whose socket has gone to a connection reports bad_file_descriptor.
    if (!socket_) return fail(std::make_error_code(std::errc::bad_file_descriptor));
    std::error_code ec;
    auto ep = socket_->socket.local_endpoint(ec);
    if (ec) return fail(ec);
    return ep;
}

// One endpoint serves one connection. The socket moves into the core and socket_ is reset before
// start, so a second call fails with "endpoint already used", and so does a retry after start
// failed.
Result<Connecting, ConnectStartError> Endpoint::connect(const ClientConfig& config,
                                                        const asio::ip::udp::endpoint& remote,
                                                        const std::string& server_name) {
    if (!socket_) return fail(ConnectStartError{"endpoint already used"});
    auto core = std::make_shared<detail::ConnectionCore>(socket_->ex, std::move(socket_->socket));
    socket_.reset();
    auto r = core->start(config, remote, server_name);
    if (!r) return fail(r.error());
    // This HandleRef is shared by Connecting, the Connection made from it, and every stream handle
    // opened or accepted there.
    return Connecting(std::make_shared<detail::HandleRef>(core));
}

}  // namespace vask::common::quic
