// ConnectionStatus: where a pooled connection stands. Pending -> Connecting -> Connected -> Closed(text), or
// Pending -> Connecting -> Closed(text); the text says why the connection ended. debug() is the form logs and
// test failures show.
#pragma once

#include <string>
#include <utility>

namespace vask::client_lib {

// Pending -> Connecting -> Connected -> Closed(text), or Pending -> Connecting -> Closed(text).
struct ConnectionStatus {
    enum class Kind { Pending, Connecting, Connected, Closed };
    Kind kind = Kind::Pending;
    std::string text;  // Closed only: why the connection ended

    static ConnectionStatus closed(std::string why) { return ConnectionStatus{Kind::Closed, std::move(why)}; }
    bool is_closed() const { return kind == Kind::Closed; }
    std::string debug() const;  // "Pending", "Connecting", "Connected", "Closed(\"text\")"

    friend bool operator==(const ConnectionStatus&, const ConnectionStatus&) = default;
};

}  // namespace vask::client_lib
