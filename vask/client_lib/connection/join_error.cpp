/*
 * Turns a failed join RPC into a JoinError and renders it, as plain text for users or as a tagged
 * form for logs.
 */
#include "vask/client_lib/connection/join_error.h"

namespace vask::client_lib {

JoinError JoinError::from_rpc_error(const vask::common::rpc::RpcError& e) {
    using Kind = vask::common::rpc::RpcError::Kind;
    using vask::common::rpc::IoError;
    switch (e.kind) {
        // The server's own error text is passed on unchanged.
        case Kind::Remote: return message_text(e.remote);
        case Kind::Decode: return invalid("invalid format");
        case Kind::Encode:
            // The RPC error's text follows the fixed prefix, e.g. "failed to encode join room
            // request; <text>".
            return io_error(IoError::with(IoError::Kind::Other, "failed to encode join room request; " + e.text()));
        case Kind::Io: return io_error(e.io);
    }
    // Reached only for a value outside the listed kinds.
    return io_error(e.io);
}

std::string JoinError::text() const {
    switch (kind) {
        case Kind::Closed: return "connection is closed";
        case Kind::Invalid:
        case Kind::Message: return message;
        case Kind::Io: return io.text();
    }
    return "connection is closed";
}

std::string JoinError::debug() const {
    switch (kind) {
        case Kind::Closed: return "Closed";
        case Kind::Invalid: return "Invalid(\"" + message + "\")";
        // A Message "bad token" renders as Message("bad token"); the text is not escaped.
        case Kind::Message: return "Message(\"" + message + "\")";
        case Kind::Io: return "Io(\"" + io.text() + "\")";
    }
    return "Closed";
}

}  // namespace vask::client_lib
