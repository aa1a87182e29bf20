// JoinError: why joining a room on a connection failed. Its text is the only thing shown: a fixed text, the
// server's own text, or the text of an I/O failure.
#pragma once

#include <string>

#include "vask/common/rpc/async_rpc.h"
#include "vask/common/rpc/io_error.h"

namespace vask::client_lib {

struct JoinError {
    enum class Kind {
        Closed,   // "connection is closed": the connection dropped the join without an answer
        Invalid,  // a fixed text: "invalid format", "not a native response", "invalid stream id"
        Message,  // the server's error text, or "stream is already being awaited"
        Io,       // an I/O failure, e.g. "connection reset", or the connection's closing reason
    };
    Kind kind = Kind::Closed;
    std::string message;          // Invalid, Message
    vask::common::rpc::IoError io;  // Io

    static JoinError closed() { return JoinError{Kind::Closed, {}, {}}; }
    static JoinError invalid(std::string text) { return JoinError{Kind::Invalid, std::move(text), {}}; }
    static JoinError message_text(std::string text) { return JoinError{Kind::Message, std::move(text), {}}; }
    static JoinError io_error(vask::common::rpc::IoError e) { return JoinError{Kind::Io, {}, std::move(e)}; }

    // The server's error answer -> Message; a decode failure -> Invalid "invalid format"; an encode failure ->
    // Io "failed to encode join room request; ..."; an I/O failure -> Io.
    static JoinError from_rpc_error(const vask::common::rpc::RpcError& e);

    std::string text() const;
    std::string debug() const;
};

}  // namespace vask::client_lib
