// The bidirectional streams the server opens on a connection, sorted several at a time: every accepted stream
// has its first frame read by a task of its own, each within its limit, so a silent stream holds up nothing
// behind it. Session streams wait here, in the order their signals completed, until taken in that order (`next`);
// everything else is refused as `request::sort_stream` says. Streams nobody takes keep their
// place among the server's concurrent streams (TransportConfig::max_concurrent_bidi_streams), which bounds them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "vask/common/net/quic/connection.h"
#include "vask/common/session/request.h"

namespace vask::common::session {

class SessionStreams {
public:
    // Starts accepting the connection's server-opened bidirectional streams on `executor` (the connection's),
    // keeping those that carry the signal of `session`.
    SessionStreams(const asio::any_io_executor& executor, quic::Connection connection, std::uint64_t session,
                   std::chrono::milliseconds first_frame_limit = request::default_first_frame_limit);
    SessionStreams(SessionStreams&&) noexcept = default;
    SessionStreams& operator=(SessionStreams&&) noexcept = default;
    SessionStreams(const SessionStreams&) = delete;
    SessionStreams& operator=(const SessionStreams&) = delete;
    // Stops: see `stop`.
    ~SessionStreams();

    // The next session stream (send side, and receive side positioned behind its signal; its id is
    // `recv.id()`), or nullopt once the connection accepts no more streams and every stream sorted so far was
    // taken, or after `stop`. Run on the connection's executor; one caller at a time.
    asio::awaitable<std::optional<std::pair<quic::SendStream, quic::RecvStream>>> next();

    // Stops accepting; session streams not yet taken are released (and so closed), streams still being sorted
    // are released when their first frame or their limit comes. Later calls of `next` give nullopt.
    void stop();

    // Streams whose first frame is still awaited, and session streams not yet taken.
    std::size_t sorting() const;
    std::size_t waiting() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace vask::common::session
