// The WebTransport-style session over one connection: the `:path` of the extended CONNECT request, the request
// itself and the judging of its answer, the watcher of the request stream afterwards, and the taking apart of
// bidirectional streams opened by the server (session streams are handed out, everything else is refused).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "vask/common/net/h3/frame.h"
#include "vask/common/net/h3/frame_reader.h"
#include "vask/common/net/quic/connect_error.h"
#include "vask/common/net/quic/connection.h"

namespace vask::common::h3 {

// The platform announced in the session path, "<architecture>-<operating system>" of this build.
std::string_view client_platform();

// The `:path` of the session request: the URI's path (query cut off; "/" when it has none), then
// "?version=", the version, "&platform=", the platform and "&uid=" with the client id. Fails with InvalidPath
// (carrying the URI's path-and-query) when the result holds a control character other than tab.
Result<std::string, quic::ConnectError> client_path(std::string_view uri, std::string_view version,
                                                    std::string_view uid);

// The pseudo-headers of the session request for the given path.
PseudoHeaders session_request_headers(std::string path);

// Judges the first frame of the answer to the session request (nullopt: the stream ended before it).
Result<void, quic::SessionError> judge_session_answer(std::optional<Result<Frame, FrameError>> answer);

namespace request {

// The id of the one session a client connection carries: its first bidirectional stream.
inline constexpr std::uint64_t session_id = 0;

// Performs the session request on a fresh bidirectional stream (`headers` are the request's regular fields):
// writes the HEADERS frame, reads the answer's first frame and hands the rest of the receive side to
// read_session_stream (whatever that frame was), then judges the answer. Gives the session id and the request's
// send side (which keeps the session open while held).
asio::awaitable<Result<std::pair<std::uint64_t, quic::SendStream>, quic::ConnectError>> open_session(
    quic::Connection connection, std::string path, HeaderMap headers = {});

// Accepts server-opened bidirectional streams until one announces the session; returns it (the receive side
// positioned behind the stream signal), or nullopt when the connection accepts no more streams.
asio::awaitable<std::optional<std::pair<quic::SendStream, quic::RecvStream>>> handle_stream(
    quic::Connection connection, std::uint64_t session);

// Writes one HEADERS frame carrying only `:status` and the given fields.
asio::awaitable<Result<void, quic::WriteError>> send_response(quic::SendStream& stream, std::string_view status,
                                                              HeaderMap headers = {});

// Watches the session request's stream after its answer: data on it is logged and dropped; its end (or a read
// failure) closes the connection with H3_NO_ERROR and "webtransport session was closed".
asio::awaitable<void> read_session_stream(quic::Connection connection, quic::RecvStream stream);

}  // namespace request
}  // namespace vask::common::h3
