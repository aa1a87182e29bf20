// The configuration a QUIC client connection is made with: the TLS side (ALPN list, certificate policy) and the
// transport limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vask/common/net/tls/tls.h"
#include "vask/common/result.h"

namespace vask::common::quic {

// Transport limits of one connection. Every value must lie below 2^62 (QUIC's integer range), otherwise
// `validate` refuses the configuration ("value exceeds supported bounds").
struct TransportConfig {
    // Streams the peer may hold open at a time. A peer stream counts until the application has accepted it and
    // the stream is over (both directions done); streams the application has not accepted yet count too, so a
    // peer cannot pile up streams nobody takes.
    std::uint64_t max_concurrent_bidi_streams = 100;
    std::uint64_t max_concurrent_uni_streams = 100;
    std::uint64_t stream_receive_window = 1250000;      // bytes per stream (both directions' receive side)
    std::uint64_t receive_window = 15000000;            // bytes per connection
    std::chrono::milliseconds max_idle_timeout{30000};  // 0 = none
    // A PING goes out when nothing has been sent for this long (0 = never), so that a quiet peer does not let the
    // connection reach its idle time-out; never longer than a third of the idle time-out both sides agreed on.
    std::chrono::milliseconds keep_alive_interval{0};
    std::chrono::milliseconds handshake_timeout{10000};
    std::uint64_t max_datagram_frame_size = 65535;      // 0 disables datagrams
    std::uint64_t send_buffer_limit = 1 << 20;          // bytes a stream buffers before `write` waits
    // Unreliable datagrams waiting to be sent (voice): one that has waited longer than `max_datagram_age` is
    // dropped instead of sent, since it would arrive too late to be played; and when a new one finds
    // `max_queued_datagrams` waiting, the oldest is dropped. Both count in ConnectionStats::dropped_datagrams.
    std::chrono::milliseconds max_datagram_age{200};
    std::size_t max_queued_datagrams = 64;

    // Fails when a value is out of range.
    Result<void, std::string> validate() const;
};

// Everything a client connection is made with.
struct ClientConfig {
    tls::ClientConfig tls;
    TransportConfig transport;
};

// A client configuration offering exactly the given application protocols, accepting every server certificate,
// with the default transport limits.
ClientConfig build_client_config(std::vector<std::string> alpn);

}  // namespace vask::common::quic
