// IoError: an I/O failure with a kind and a text, as RPC streams and the RPC engine report them. An error made
// from a kind alone shows the kind's text ("connection reset", "invalid data", "timed out"); one made with a
// message shows that message.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace vask::common::rpc {

struct IoError {
    enum class Kind { ConnectionReset, InvalidData, TimedOut, Other };
    Kind kind = Kind::Other;
    std::optional<std::string> message;

    static IoError connection_reset() { return IoError{Kind::ConnectionReset, std::nullopt}; }
    static IoError invalid_data() { return IoError{Kind::InvalidData, std::nullopt}; }
    static IoError timed_out() { return IoError{Kind::TimedOut, std::nullopt}; }
    static IoError with(Kind kind, std::string text) { return IoError{kind, std::move(text)}; }

    static const char* kind_text(Kind kind) {
        switch (kind) {
            case Kind::ConnectionReset: return "connection reset";
            case Kind::InvalidData: return "invalid data";
            case Kind::TimedOut: return "timed out";
            case Kind::Other: return "other error";
        }
        return "other error";
    }
    std::string text() const { return message ? *message : std::string(kind_text(kind)); }
};

}  // namespace vask::common::rpc
