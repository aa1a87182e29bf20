// ServerAddress: the server a pooled connection is made to, as the pool was asked for it (the URI, for logs and the
// session path) and as the connection dials it (host and port, 4433 when the address names none). redacted() is
// the URI without the user name and password its authority may carry; logs use only that form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vask::client_lib {

// The server a connection is made to.
struct ServerAddress {
    std::string uri;                    // the address as the pool was asked for it (logs, session path)
    std::string host;                   // name or IP address (IPv6 may be in brackets); empty when there is none
    std::optional<std::uint16_t> port;  // 4433 when absent

    static constexpr std::uint16_t default_port = 4433;
    std::uint16_t port_or_default() const { return port.value_or(default_port); }
    // The URI for logs: without the user name and password that its authority may carry.
    std::string redacted() const;
};

}  // namespace vask::client_lib
