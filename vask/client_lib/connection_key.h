// ConnectionKey: the server address and the customer under which the pool shares one Connection between rooms.
// Two keys are equal when the customers are equal and the addresses are the same URL (scheme and host compare
// without regard to letter case, path and query exactly, and the port as the text named it).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "vask/client_lib/connection/server_address.h"
#include "vask/common/url/url.h"

namespace vask::client_lib {

struct ConnectionKey {
    common::url::Url address;
    std::string customer;

    // What a connection to this key connects to: the URL's host, and the port its text named (4433 without).
    ServerAddress server() const;

    friend bool operator==(const ConnectionKey&, const ConnectionKey&) = default;
};

struct ConnectionKeyHash {
    std::size_t operator()(const ConnectionKey& key) const {
        const std::size_t a = std::hash<common::url::Url>{}(key.address);
        const std::size_t c = std::hash<std::string>{}(key.customer);
        return a ^ (c + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
    }
};

}  // namespace vask::client_lib
