// The WebTransport-style session over one connection: the extended CONNECT request and the judging of its
// answer, the watcher of the request stream afterwards, and the taking apart of a bidirectional stream opened by
// the server (session streams are handed out, everything else is refused).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "vask/common/net/h3/frame.h"
#include "vask/common/net/h3/frame_reader.h"
#include "vask/common/net/quic/connection.h"
#include "vask/common/session/client_path.h"
#include "vask/common/session/setup_error.h"

namespace vask::common::session {

// The pseudo-headers of the session request for the given path.
h3::PseudoHeaders session_request_headers(std::string path);

// Judges the first frame of the answer to the session request (nullopt: the stream ended before it).
Result<void, SessionError> judge_session_answer(std::optional<Result<h3::Frame, h3::FrameError>> answer);

namespace request {

// The id of the one session a client connection carries: its first bidirectional stream.
inline constexpr std::uint64_t session_id = 0;

// How long the server may take to answer the session request, unless the caller says otherwise.
inline constexpr std::chrono::milliseconds default_answer_limit = std::chrono::seconds(10);
// How long a stream the server opens may take to deliver its first frame.
inline constexpr std::chrono::milliseconds default_first_frame_limit = std::chrono::seconds(10);

// Performs the session request on a fresh bidirectional stream (`headers` are the request's regular fields):
// writes the HEADERS frame, reads the answer's first frame and hands the rest of the receive side to
// read_session_stream (whatever that frame was), then judges the answer. Gives the session id and the request's
// send side (which keeps the session open while held). An answer that has not come within `answer_limit` fails
// the request with WebTransport carrying Connection with the timed-out error ("timed out"); so does a connection
// that ends before the whole answer came, with the connection's end (e.g. "closed by peer: application error 0:
// server stopping"), where a stream that merely ended gives Frame.
asio::awaitable<Result<std::pair<std::uint64_t, quic::SendStream>, SetupError>> open_session(
    quic::Connection connection, std::string path, h3::HeaderMap headers = {},
    std::chrono::milliseconds answer_limit = default_answer_limit);

// One bidirectional stream the server opened: reads its first frame (within `first_frame_limit`) and gives the
// stream back when that frame is the stream signal of `session` (the receive side positioned behind it).
// Anything else is refused on the spot: another session's signal is reset with H3_REQUEST_REJECTED; a request
// (HEADERS) gets status 421 and is stopped with H3_NO_ERROR; any other frame, a frame that does not decode, a
// stream that ends or fails first, or one that stays silent past the limit is stopped with
// H3_REQUEST_INCOMPLETE.
asio::awaitable<std::optional<std::pair<quic::SendStream, quic::RecvStream>>> sort_stream(
    quic::SendStream send, quic::RecvStream recv, std::uint64_t session,
    std::chrono::milliseconds first_frame_limit = default_first_frame_limit);

// Accepts server-opened bidirectional streams one after the other, sorting each (sort_stream), until one
// announces the session; returns it, or nullopt when the connection accepts no more streams. A stream that
// stays silent holds the next ones up for `first_frame_limit`; the connection worker uses SessionStreams
// (session_streams.h), which sorts several at a time.
asio::awaitable<std::optional<std::pair<quic::SendStream, quic::RecvStream>>> handle_stream(
    quic::Connection connection, std::uint64_t session,
    std::chrono::milliseconds first_frame_limit = default_first_frame_limit);

// Writes one HEADERS frame carrying only `:status` and the given fields.
asio::awaitable<Result<void, quic::WriteError>> send_response(quic::SendStream& stream, std::string_view status,
                                                              h3::HeaderMap headers = {});

// Watches the session request's stream after its answer: data on it is logged and dropped; its end (or a read
// failure) closes the connection with H3_NO_ERROR and "webtransport session was closed".
asio::awaitable<void> read_session_stream(quic::Connection connection, quic::RecvStream stream);

}  // namespace request
}  // namespace vask::common::session
