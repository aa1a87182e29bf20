// Checking a transport configuration and building a client configuration.
#include "vask/common/net/quic/config.h"

#include "vask/common/wire/varint.h"

namespace vask::common::quic {

// Window and datagram sizes must fit a QUIC varint, and stream limits may be at most 2^60. The
// idle and handshake time-outs, in milliseconds, may be at most max_value / 1,000,000, so that the
// value times a million still fits. Durations must not be negative, and the handshake time-out
// must be above zero. Every failure returns the same message.
Result<void, std::string> TransportConfig::validate() const {
    constexpr std::uint64_t kMaxVarint = varint::max_value;
    auto ms = [](std::chrono::milliseconds d) { return static_cast<std::uint64_t>(d.count()); };
    const bool windows_ok = stream_receive_window <= kMaxVarint && receive_window <= kMaxVarint &&
                            max_datagram_frame_size <= kMaxVarint;
    const bool streams_ok = max_concurrent_bidi_streams <= (1ull << 60) && max_concurrent_uni_streams <= (1ull << 60);
    const bool times_ok = max_idle_timeout.count() >= 0 && ms(max_idle_timeout) <= kMaxVarint / 1000000 &&
                          keep_alive_interval.count() >= 0 && handshake_timeout.count() > 0 &&
                          ms(handshake_timeout) <= kMaxVarint / 1000000 && max_datagram_age.count() >= 0;
    if (!windows_ok || !streams_ok || !times_ok) return fail(std::string("value exceeds supported bounds"));
    return {};
}

ClientConfig build_client_config(std::vector<std::string> alpn) {
    ClientConfig config;
    // Certificate verification is off, so any server certificate is accepted. The host name check
    // is still requested. The transport keeps its defaults.
    config.tls = tls::client_config(std::move(alpn), /*no_verify=*/true, /*ignore_hostname=*/false);
    return config;
}

}  // namespace vask::common::quic
