// Creating a QUIC client connection: the ngtcp2 settings and transport parameters taken from the configuration,
// the connection ids, and the TLS session; then the receive loop starts and the first Initial goes out.
#include <algorithm>
#include <atomic>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gnutls/crypto.h>

#include "vask/common/net/quic/detail/core.h"
#include "vask/common/net/quic/detail/udp_receive.h"

namespace vask::common::quic::detail {

// Starts a client QUIC connection over an already-open UDP socket. start checks the configuration
// and socket, then copies both addresses into the core's own members to form the ngtcp2 path. It
// draws random connection ids, turns the transport configuration into ngtcp2 settings and
// transport parameters, creates the ngtcp2 client, and then attaches the TLS session through
// conn_ref_. Only then does it spawn the receive loop and flush the first packets under mu_, so
// the core must already be owned by a shared_ptr. now_ts supplies ngtcp2's nanosecond timestamps
// from Clock.
ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

namespace {

// The crypto layer calls this to find the connection; user_data is filled with conn_ only after
// ngtcp2_conn_client_new succeeds.
ngtcp2_conn* conn_of(ngtcp2_crypto_conn_ref* ref) { return static_cast<ngtcp2_conn*>(ref->user_data); }

// ngtcp2 measures durations in its own units, so 30000 ms becomes 30000 * NGTCP2_MILLISECONDS.
ngtcp2_duration duration(std::chrono::milliseconds ms) {
    return static_cast<ngtcp2_duration>(ms.count()) * NGTCP2_MILLISECONDS;
}

}  // namespace

ConnectionCore::ConnectionCore(const asio::any_io_executor& ex, asio::ip::udp::socket socket)
    : ex_(ex), socket_(std::move(socket)), timer_(ex), read_pause_(ex) {
    // Shared by every core in the process; the atomic increment gives distinct ids, from 1, even
    // when cores are built on different threads.
    static std::atomic<std::uint64_t> next_id{1};
    id_ = next_id.fetch_add(1);
}

ConnectionCore::~ConnectionCore() {
    // The ngtcp2 connection goes first; the TLS session and the counted allocator it used go with the members.
    if (conn_) ngtcp2_conn_del(conn_);
}

Result<void, ConnectStartError> ConnectionCore::start(const ClientConfig& config, const asio::ip::udp::endpoint& remote,
                                                      const std::string& server_name) {
    if (auto v = config.transport.validate(); !v) return fail(ConnectStartError{v.error()});
    if (config.tls.alpn.empty()) return fail(ConnectStartError{"no application protocol configured"});
    std::error_code ec;
    local_ = socket_.local_endpoint(ec);
    if (ec) return fail(ConnectStartError{"cannot read local address: " + ec.message()});
    // An IPv6 remote on an IPv4 socket, or the reverse, is rejected here, before any state is set.
    if (remote.protocol() != local_.protocol()) return fail(ConnectStartError{"invalid remote address"});
    socket_.non_blocking(true, ec);
    if (ec) return fail(ConnectStartError{ec.message()});
    // Best effort: without the kernel's stamps an acknowledgement's deadline counts from when the receive loop
    // began to hold a packet back, or woke up for it.
    (void)enable_arrival_stamps(socket_.native());
    remote_ = remote;
    // path_ points into local_sa_ and remote_sa_, so these copies must outlive conn_.
    std::memcpy(&local_sa_, local_.data(), local_.size());
    std::memcpy(&remote_sa_, remote.data(), remote.size());
    path_.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_);
    path_.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
    path_.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_);
    path_.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());

    ngtcp2_cid dcid, scid;
    // Both ids stay within QUIC's 20-byte limit.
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
    settings.handshake_timeout = duration(tc.handshake_timeout);
    settings.qlog.write = [](void* user, std::uint32_t, const void* data, std::size_t len) {
        static_cast<ConnectionCore*>(user)->on_qlog(std::string_view(static_cast<const char*>(data), len));
    };
    settings.qlog.odcid = dcid;
    // Auto-tuning ceilings never fall below 6 MiB and 15 MiB: a configured 1 MiB stream window may
    // still grow to 6 MiB, while 20 MiB stays 20 MiB. The advertised starting values below use the
    // configured numbers unchanged.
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
    peer_bidi_allowed_ = tc.max_concurrent_bidi_streams;
    params.max_idle_timeout = duration(tc.max_idle_timeout);
    params.max_datagram_frame_size = tc.max_datagram_frame_size;
    datagrams_enabled_ = tc.max_datagram_frame_size > 0;
    send_buffer_limit_ = tc.send_buffer_limit;
    // A configured 0 is raised to 1, so the queue can always hold one datagram.
    max_queued_datagrams_ = std::max<std::size_t>(tc.max_queued_datagrams, 1);
    max_datagram_age_ = tc.max_datagram_age;

    const ngtcp2_callbacks cb = callbacks();
    int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                    library_memory_.allocator(), this);
    if (rv != 0) {
        // Nulled so the destructor does not delete a connection that was never made.
        conn_ = nullptr;
        return fail(ConnectStartError{std::string("could not start connection: ") + ngtcp2_strerror(rv)});
    }
    // Keep-alive starts with the handshake's confirmation, once the peer's idle time-out is known.
    keep_alive_ = tc.keep_alive_interval;
    local_idle_timeout_ = params.max_idle_timeout;
    // max_ack_delay is not set above, so this records ngtcp2's default.
    local_max_ack_delay_ = params.max_ack_delay;

    conn_ref_.get_conn = conn_of;
    conn_ref_.user_data = conn_;
    // TLS needs conn_ref_, which needs conn_. On failure conn_ stays alive until the destructor
    // deletes it.
    if (auto started = tls_.start(config.tls, server_name, &conn_ref_); !started) return started;
    ngtcp2_conn_set_tls_native_handle(conn_, tls_.native());

    // The loop holds a shared_ptr, which keeps the core alive while it runs.
    asio::co_spawn(ex_, receive_loop(shared_from_this()), asio::detached);
    std::lock_guard lock(mu_);
    // With mu_ held, this sends the first Initial packet.
    flush_locked();
    return {};
}

}  // namespace vask::common::quic::detail
