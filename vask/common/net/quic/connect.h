// Opening the QUIC connection to a voice server: resolution, address interleaving and the race of one attempt
// per address (each starting 50 ms after the one before it; the first handshake to succeed wins and the
// others are cancelled).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "vask/common/net/quic/connect_error.h"
#include "vask/common/net/quic/connection.h"
#include "vask/common/async/select_first_ok.h"
#include "vask/common/result.h"

namespace vask::common::quic {

// Resolves (host, port) with the system's blocking resolver, interleaves the addresses (IPv4 first) and races
// one attempt per address, each made with `config` (its ALPN list names the application protocol). Runs on the
// caller's executor; cancelling it cancels every attempt still running. The caller bounds it with its own
// time-out.
asio::awaitable<Result<Connection, ConnectError>> connect(std::string host, std::uint16_t port, ClientConfig config);

// How long the client lets `connect` take, resolution included.
inline constexpr std::chrono::seconds kConnectTimeout{10};

// `connect` bounded by `limit`: when the limit passes first, every attempt is dropped and the call fails with
// QuicConnection carrying the transport's timed-out error. The resolution blocks the thread and is not cut
// short, but counts against the limit.
asio::awaitable<Result<Connection, ConnectError>> connect_with_timeout(
    std::string host, std::uint16_t port, ClientConfig config, std::chrono::milliseconds limit = kConnectTimeout);

// The race alone, over an already ordered address list (must not be empty).
asio::awaitable<Result<Connection, ConnectError>> connect_addresses(std::string host,
                                                                    std::vector<asio::ip::udp::endpoint> addresses,
                                                                    ClientConfig config);

// One attempt: sleeps index x 50 ms, then connects to `address` with `host` as TLS server name.
asio::awaitable<Result<Connection, ConnectError>> connect_attempt(std::string host, asio::ip::udp::endpoint address,
                                                                  std::uint32_t index, ClientConfig config);

// One attempt per address, in order, with its position as index.
std::vector<asio::awaitable<Result<Connection, ConnectError>>> collect_attempts(
    const std::string& host, const std::vector<asio::ip::udp::endpoint>& addresses, const ClientConfig& config);

// Puts the addresses in alternating order in place: even positions want IPv4, odd ones IPv6; a misplaced
// address is swapped with the first later one of the wanted family; stops when there is none.
void interleave_addresses(std::vector<asio::ip::udp::endpoint>& addresses);

// "1.2.3.4:5" or "[::1]:5".
std::string address_text(const asio::ip::udp::endpoint& address);

// The DEBUG lines of the resolution (target vask_common::quic::connect), for callers that resolve elsewhere:
// "trying to resolve '<host>:<port>'" before, "resolved '<host>' to <addresses>" after (in their final order).
void log_resolving(const std::string& host, std::uint16_t port);
void log_resolved(const std::string& host, const std::vector<asio::ip::udp::endpoint>& addresses);

// Maps a failed handshake: TLS alerts (transport codes 0x100..0x1ff) become TlsHandshake with the reason text,
// everything else QuicConnection.
ConnectError handshake_error(ConnectionError error);

}  // namespace vask::common::quic
