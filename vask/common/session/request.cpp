// The session request and its answer, the watcher of the request stream, and the sorting of server-opened
// bidirectional streams.
#include "vask/common/session/request.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "vask/common/async/join_handle.h"
#include "vask/common/log.h"
#include "vask/common/log_target.h"
#include "vask/common/net/h3/error_code.h"

namespace vask::common::session {

namespace {

// Log target for the refusal messages of sort_stream and the watcher of the session stream.
constexpr auto target = log_target("vask_common::h3::request");

using FrameOutcome = std::optional<Result<h3::Frame, h3::FrameError>>;

// Takes the reader by value, so the coroutine frame holds its own reference; a read that timeout
// leaves running still has a live reader after the caller gave up.
asio::awaitable<FrameOutcome> read_frame_of(std::shared_ptr<h3::FrameReader> reader) {
    co_return co_await h3::read_frame(*reader);
}

// read_frame within `limit`: the outcome, or nullopt when the limit passed first (the bytes read so far stay in
// the reader). The reading task shares the reader, so it may outlive a caller that is cancelled meanwhile.
asio::awaitable<std::optional<FrameOutcome>> read_frame_within(const std::shared_ptr<h3::FrameReader>& reader,
                                                               std::chrono::milliseconds limit) {
    co_return co_await timeout(limit, read_frame_of(reader));
}

}  // namespace

// Only the path varies per call; method, scheme, authority "." and protocol are fixed for every
// session request.
h3::PseudoHeaders session_request_headers(std::string path) {
    h3::PseudoHeaders p;
    p.method = "CONNECT";
    p.scheme = "https";
    p.authority = ".";
    p.path = std::move(path);
    p.protocol = "webtransport";
    return p;
}

Result<void, SessionError> judge_session_answer(std::optional<Result<h3::Frame, h3::FrameError>> answer) {
    // A stream that ended before any frame is reported as an incomplete frame with 0 bytes, not as
    // a rejection.
    if (!answer) return fail(SessionError::frame(h3::FrameError::incomplete(0)));
    if (!answer->ok()) return fail(SessionError::frame(answer->error()));
    const h3::Frame& frame = **answer;
    // A first frame other than HEADERS counts as a rejection with status "444", so the caller sees
    // Rejected(Some(...)) like a real status.
    if (frame.kind != h3::Frame::Kind::Headers) return fail(SessionError::rejected(std::string("444")));
    const auto& status = frame.header->pseudo.status;
    // Only the exact text "200" accepts; any other status is rejected with it, and a HEADERS frame
    // without `:status` gives Rejected(None).
    if (status && *status == "200") return {};
    return fail(SessionError::rejected(status));
}

namespace request {

asio::awaitable<Result<std::pair<std::uint64_t, quic::SendStream>, SetupError>> open_session(
    quic::Connection connection, std::string path, h3::HeaderMap headers, std::chrono::milliseconds answer_limit) {
    // The stream opened here is expected to carry id session_id (0); that is checked only after
    // the answer was judged.
    auto opened = co_await connection.open_bi();
    if (!opened.ok()) co_return fail(SetupError::web_transport(SessionError::connection(opened.error())));
    auto [send, recv] = std::move(*opened);
    const std::uint64_t id = send.id();

    BytesMut request;
    // The whole HEADERS frame is encoded into one buffer and written with a single write.
    h3::Frame::headers(session_request_headers(std::move(path)), std::move(headers)).encode(request);
    auto written = co_await send.write(Bytes(std::move(request)));
    if (!written.ok()) co_return fail(SetupError::web_transport(SessionError::write(written.error())));

    auto reader = std::make_shared<h3::FrameReader>(std::move(recv));
    // The reader is shared with the reading task, so a timeout here does not destroy it under that
    // task.
    auto answer = co_await read_frame_within(reader, answer_limit);
    if (!answer) {
        // A missed limit is reported as a connection error of kind TimedOut with code 0 and an
        // empty reason.
        co_return fail(SetupError::web_transport(
            SessionError::connection(quic::ConnectionError{quic::ConnectionError::Kind::TimedOut, 0, ""})));
    }
    // A connection that ended before the answer came explains the failure: the stream did not end, it failed.
    if (!*answer || !(*answer)->ok()) {
        // Only when the connection itself is gone does its end replace the frame error; otherwise
        // the failure falls through to judge_session_answer and is reported as Frame.
        if (auto lost = reader->connection_lost()) {
            co_return fail(SetupError::web_transport(SessionError::connection(std::move(*lost))));
        }
    }
    // Once an answer frame was read, whatever it was, the rest of the stream is watched by its own task.
    if (*answer) {
        // Spawned before judging, so the stream is watched even after a rejecting answer; its end
        // then closes the connection. into_stream hands over the receive side positioned behind
        // the answer frame.
        asio::co_spawn(co_await asio::this_coro::executor,
                       read_session_stream(connection, std::move(*reader).into_stream()), asio::detached);
    }
    auto judged = judge_session_answer(std::move(*answer));
    if (!judged.ok()) co_return fail(SetupError::web_transport(std::move(judged).error()));
    // Checked after judging, so a rejected answer is reported as a rejection, not as a wrong id.
    if (id != session_id) co_return fail(SetupError::wrong_session_id(id));
    co_return std::make_pair(id, std::move(send));
}

asio::awaitable<std::optional<std::pair<quic::SendStream, quic::RecvStream>>> sort_stream(
    quic::SendStream send, quic::RecvStream recv, std::uint64_t session, std::chrono::milliseconds first_frame_limit) {
    // Shared with the reading task for the same reason as in open_session.
    auto reader = std::make_shared<h3::FrameReader>(std::move(recv));
    auto first = co_await read_frame_within(reader, first_frame_limit);
    // Each refusal releases the send side with the function's end (a FIN, or nothing after a reset).
    if (!first || !*first || !(*first)->ok()) {
        KAVO_LOG(Error, target, "failed reading a full frame in h3 request stream");
        (void)reader->stream().stop(h3::error_code::request_incomplete);
        co_return std::nullopt;
    }
    const h3::Frame& frame = ***first;
    if (frame.kind == h3::Frame::Kind::WebTransport) {
        if (frame.session_id == session) co_return std::make_pair(std::move(send), std::move(*reader).into_stream());
        KAVO_LOG(Warn, target, "webtransport request for invalid session id");
        (void)send.reset(h3::error_code::request_rejected);
        co_return std::nullopt;
    }
    if (frame.kind == h3::Frame::Kind::Headers) {
        (void)co_await send_response(send, "421");
        (void)reader->stream().stop(h3::error_code::no_error);
        co_return std::nullopt;
    }
    KAVO_LOG(Error, target, "did not receive an initial headers frame on new request");
    (void)reader->stream().stop(h3::error_code::request_incomplete);
    co_return std::nullopt;
}

asio::awaitable<std::optional<std::pair<quic::SendStream, quic::RecvStream>>> handle_stream(
    quic::Connection connection, std::uint64_t session, std::chrono::milliseconds first_frame_limit) {
    for (;;) {
        // Streams are sorted one at a time, so a silent stream delays every later one by up to
        // first_frame_limit.
        auto accepted = co_await connection.accept_bi();
        if (!accepted.ok()) co_return std::nullopt;
        auto [send, recv] = std::move(*accepted);
        auto sorted = co_await sort_stream(std::move(send), std::move(recv), session, first_frame_limit);
        // A refused stream was already closed by sort_stream; the loop simply accepts the next
        // one.
        if (sorted) co_return sorted;
    }
}

asio::awaitable<Result<void, quic::WriteError>> send_response(quic::SendStream& stream, std::string_view status,
                                                              h3::HeaderMap headers) {
    h3::PseudoHeaders p;
    p.status = std::string(status);
    BytesMut out;
    h3::Frame::headers(std::move(p), std::move(headers)).encode(out);
    // Writes the frame but does not finish the stream; the caller keeps the send side.
    co_return co_await stream.write(Bytes(std::move(out)));
}

asio::awaitable<void> read_session_stream(quic::Connection connection, quic::RecvStream stream) {
    for (;;) {
        // Reads at most 65536 bytes at a time; the data is only logged and dropped.
        auto chunk = co_await stream.read(65536);
        // Both a read failure and the end of the stream (an empty optional) stop the loop and
        // close the connection.
        if (!chunk.ok() || !chunk->has_value()) break;
        KAVO_LOG(Error, target, "received additional data on web transport session stream");
    }
    connection.close(h3::error_code::no_error, "webtransport session was closed");
}

}  // namespace request
}  // namespace vask::common::session
