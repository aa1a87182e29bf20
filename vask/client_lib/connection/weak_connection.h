// WeakConnection: a reference to a pooled connection (connection/handle.h) that does not keep its worker going.
// The pool's connection table and a room's current connection hold it; code that talks to the connection
// upgrades it and includes the handle.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

namespace vask::client_lib {

class Connection;       // connection/handle.h
struct ConnectionCore;  // what every handle of one connection shares (connection/handle.cpp)

class WeakConnection {
public:
    WeakConnection() = default;

    // The Connection while at least one strong handle exists.
    std::optional<Connection> upgrade() const;
    // Upgrades and closes (Connection::close); returns at once when nothing is left to close.
    asio::awaitable<void> close() const;
    std::uint64_t id() const { return id_; }

private:
    friend class Connection;
    std::weak_ptr<ConnectionCore> core_;
    std::uint64_t id_ = 0;
};

}  // namespace vask::client_lib
