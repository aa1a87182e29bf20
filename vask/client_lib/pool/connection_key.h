// ConnectionKey: the server address and the customer under which the pool shares one Connection between rooms.
// Two keys are equal when the customers are equal and the addresses are the same URL: scheme and authority
// compared without regard to letter case, path and query exactly.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vask/client_lib/connection/handle.h"

namespace vask::client_lib {

// The server address of a URL text: its normalised text, host and port. None when the text is no URL with a host.
std::optional<ServerAddress> parse_server_address(std::string_view url);

struct ConnectionKey {
    ServerAddress address;
    std::string customer;

    // The address as keys compare it: scheme and authority lower-cased, path and query as they are.
    std::string normalised_address() const;

    friend bool operator==(const ConnectionKey& a, const ConnectionKey& b) {
        return a.customer == b.customer && a.normalised_address() == b.normalised_address();
    }
};

struct ConnectionKeyHash {
    std::size_t operator()(const ConnectionKey& key) const;
};

}  // namespace vask::client_lib
