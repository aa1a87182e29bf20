// Opening a QUIC client connection: resolution, the interleaving of address families, and the race of one
// attempt per address.
#include "vask/common/net/quic/connect.h"

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "vask/common/async/join_handle.h"
#include "vask/common/log.h"
#include "vask/common/log_target.h"

namespace vask::common::quic {

namespace {
constexpr auto kTarget = log_target("vask_common::quic::connect");
// Attempt i waits i × kAttemptDelay before starting, so with these values the third address starts
// 100 ms after the first.
constexpr std::chrono::milliseconds kAttemptDelay{50};
}  // namespace

// IPv6 addresses are bracketed so the port's colon cannot be mistaken for part of the address.
std::string address_text(const asio::ip::udp::endpoint& address) {
    if (address.address().is_v6()) {
        return "[" + address.address().to_string() + "]:" + std::to_string(address.port());
    }
    return address.address().to_string() + ":" + std::to_string(address.port());
}

// Example: [6a, 6b, 4a, 4b]. At i=0 IPv4 is wanted, so 4a swaps with 6a: [4a, 6b, 6a, 4b]. At i=1,
// 6b fits. At i=2, 6a swaps with 4b: [4a, 6b, 4b, 6a]. Swaps can reorder addresses of the same
// family. The loop stops at the first position with no address of the wanted family left, leaving
// the rest as they are.
void interleave_addresses(std::vector<asio::ip::udp::endpoint>& addresses) {
    const std::size_t n = addresses.size();
    for (std::size_t i = 0; i < n; ++i) {
        bool want_v4 = i % 2 == 0;
        if (addresses[i].address().is_v4() == want_v4) continue;
        // A misplaced last address has nothing after it to swap with.
        if (i + 1 == n) return;
        std::size_t j = i + 1;
        while (j < n && addresses[j].address().is_v4() != want_v4) ++j;
        if (j == n) return;
        std::swap(addresses[i], addresses[j]);
    }
}

// QUIC transport codes 0x100 to 0x1ff are CRYPTO_ERROR values carrying a TLS alert. They count
// whether the peer closed with them or the local transport failed with them.
ConnectError handshake_error(ConnectionError error) {
    bool tls_alert = (error.kind == ConnectionError::Kind::ConnectionClosed ||
                      error.kind == ConnectionError::Kind::TransportError) &&
                     error.code >= 0x100 && error.code <= 0x1ff;
    if (tls_alert) return ConnectError::tls_handshake(error.reason);
    return ConnectError::quic_connection(std::move(error));
}

// Arguments are taken by value so each coroutine owns its copy across suspensions. Index 0 starts
// without delay.
asio::awaitable<Result<Connection, ConnectError>> connect_attempt(std::string host, asio::ip::udp::endpoint address,
                                                                  std::uint32_t index, ClientConfig config) {
    auto ex = co_await asio::this_coro::executor;
    if (index > 0) {
        asio::steady_timer delay(ex, kAttemptDelay * index);
        co_await delay.async_wait(asio::use_awaitable);  // a cancelled attempt ends here
    }
    KAVO_LOG(Trace, kTarget, "trying to establish connection to '" + host + "' at " + address_text(address));
    auto failed = [&](const ConnectError& e) {
        KAVO_LOG(Trace, kTarget,
                 "connecting to '" + host + "' at " + address_text(address) + " failed; " + e.text());
    };

    // The local socket uses the target's address family, and port 0 lets the system pick a port.
    asio::ip::udp::endpoint local(address.address().is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), 0);
    auto endpoint = Endpoint::client(ex, local);
    if (!endpoint) {
        auto e = ConnectError::io(endpoint.error());
        failed(e);
        co_return fail(std::move(e));
    }
    // The local address is only queried when tracing; a failure to read it then fails this
    // attempt.
    if (log::enabled(log::Level::Trace)) {
        auto la = endpoint->local_address();
        if (!la) {
            auto e = ConnectError::io(la.error());
            failed(e);
            co_return fail(std::move(e));
        }
        KAVO_LOG(Trace, kTarget, "created endpoint with local address " + address_text(*la));
    }
    // Failures to start map to QuicConnect, and handshake failures go through handshake_error.
    auto connecting = endpoint->connect(config, address, host);
    if (!connecting) {
        auto e = ConnectError::quic_connect(connecting.error());
        failed(e);
        co_return fail(std::move(e));
    }
    auto connection = co_await connecting->handshake();
    if (!connection) {
        auto e = handshake_error(connection.error());
        failed(e);
        co_return fail(std::move(e));
    }
    KAVO_LOG(Trace, kTarget, "established connection to '" + host + "' at " + address_text(address));
    co_return std::move(*connection);
}

// asio awaitables do not run until awaited, so building this list starts no attempt; the attempts
// run only under select_first_ok.
std::vector<asio::awaitable<Result<Connection, ConnectError>>> collect_attempts(
    const std::string& host, const std::vector<asio::ip::udp::endpoint>& addresses, const ClientConfig& config) {
    std::vector<asio::awaitable<Result<Connection, ConnectError>>> attempts;
    attempts.reserve(addresses.size());
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        attempts.push_back(connect_attempt(host, addresses[i], static_cast<std::uint32_t>(i), config));
    }
    return attempts;
}

asio::awaitable<Result<Connection, ConnectError>> connect_addresses(std::string host,
                                                                    std::vector<asio::ip::udp::endpoint> addresses,
                                                                    ClientConfig config) {
    // An empty list fails as host_not_found instead of racing no attempts.
    if (addresses.empty()) co_return fail(ConnectError::invalid_server_name(asio::error::host_not_found));
    co_return co_await select_first_ok(collect_attempts(host, addresses, config));
}

void log_resolving(const std::string& host, std::uint16_t port) {
    KAVO_LOG(Debug, kTarget, "trying to resolve '" + host + ":" + std::to_string(port) + "'");
}

void log_resolved(const std::string& host, const std::vector<asio::ip::udp::endpoint>& addresses) {
    if (!log::enabled(log::Level::Debug)) return;
    std::string list;
    for (const auto& a : addresses) list += (list.empty() ? "" : ", ") + address_text(a);
    KAVO_LOG(Debug, kTarget, "resolved '" + host + "' to " + list);
}

asio::awaitable<Result<Connection, ConnectError>> connect(std::string host, std::uint16_t port, ClientConfig config) {
    log_resolving(host, port);
    // An empty host is rejected before the resolver is touched.
    if (host.empty()) co_return fail(ConnectError::invalid_server_name(asio::error::host_not_found));
    auto ex = co_await asio::this_coro::executor;
    // The system's blocking resolver, on this thread (an IP literal resolves to itself).
    asio::ip::udp::resolver resolver(ex);
    std::error_code ec;
    // The error_code overload makes a resolution failure return InvalidServerName instead of
    // throwing.
    auto results = resolver.resolve(host, std::to_string(port), asio::ip::resolver_base::flags(), ec);
    if (ec) co_return fail(ConnectError::invalid_server_name(ec));
    std::vector<asio::ip::udp::endpoint> addresses;
    for (const auto& entry : results) addresses.push_back(entry.endpoint());
    interleave_addresses(addresses);
    log_resolved(host, addresses);
    co_return co_await connect_addresses(std::move(host), std::move(addresses), std::move(config));
}

asio::awaitable<Result<Connection, ConnectError>> connect_with_timeout(std::string host, std::uint16_t port,
                                                                      ClientConfig config,
                                                                      std::chrono::milliseconds limit) {
    // Result has no default state, which the child task needs: it runs wrapped in an optional.
    auto r = co_await timeout(limit, common::detail::optional_result(connect(std::move(host), port, std::move(config))));
    // A time-out (empty outer optional) and an empty inner result are both reported as the
    // transport's TimedOut error, with code 0 and no reason.
    if (!r || !*r) co_return fail(ConnectError::quic_connection(ConnectionError{ConnectionError::Kind::TimedOut, 0, ""}));
    co_return std::move(**r);
}

}  // namespace vask::common::quic
