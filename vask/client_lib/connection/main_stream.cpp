/*
 * Builds and sends the client's two main-stream requests, JoinRoom and RequestReconnectToken, and
 * turns their answers into join and token results. join_room fills a JoinRoom body from the token
 * and the persistent state. judge_join_answer accepts only an id a server-opened bidirectional
 * stream can have. The worker's join then claims that stream from the session's incoming streams
 * and spawns its writer. I/O failures that happen while the connection is closing are rewritten as
 * connection resets carrying the Closed text, so callers see why the connection ended.
 */
#include "vask/client_lib/connection/main_stream.h"

#include <asio/this_coro.hpp>

#include "vask/client_lib/connection/shared.h"
#include "vask/client_lib/connection/transport.h"
#include "vask/client_lib/connection/worker.h"
#include "vask/common/async/join_handle.h"
#include "vask/common/protocol/bodies.h"

namespace vask::client_lib {

using vask::common::Result;
using vask::common::fail;
using vask::common::rpc::IoError;
using vask::common::rpc::RpcError;
namespace protocol = vask::common::protocol;

namespace {

// QUIC stream ids are variable-length integers: below 2^62.
constexpr std::uint64_t stream_id_limit = std::uint64_t{1} << 62;

// Renders a limit for error texts: 20000 ms becomes "20000 ms".
std::string limit_text(std::chrono::milliseconds limit) { return std::to_string(limit.count()) + " ms"; }

// True only for an I/O error of kind timed out; every other RPC or I/O kind counts as something
// else here.
bool timed_out(const RpcError& e) { return e.kind == RpcError::Kind::Io && e.io.kind == IoError::Kind::TimedOut; }

}  // namespace

// Reads the status cell once; Pending, Connecting and Connected all give none, and only Closed
// yields its text.
std::optional<std::string> ConnectionSession::closed_reason() const {
    auto status = shared->status.borrow();
    if (status.is_closed()) return status.text;
    return std::nullopt;
}

namespace main_stream {

asio::awaitable<Result<protocol::JoinRoomResponse, RpcError>> join_room(const rpc::AsyncRpc& main,
                                                                        const std::string& token,
                                                                        const PersistentState& state,
                                                                        rpc::RpcTimeout limit) {
    protocol::JoinRoom body;
    body.token = token;
    body.room_id = state.room_id;
    body.user_data = state.user_data;
    // The third position field is left empty; only x and y come from the state.
    body.position = protocol::Position{state.x, state.y, std::nullopt};
    co_return co_await main.request<protocol::JoinRoomResponse>(
        std::move(body), [](std::span<const std::uint8_t> result) { return protocol::JoinRoomResponse::decode(result); },
        limit);
}

Result<std::uint64_t, JoinError> judge_join_answer(const Result<protocol::JoinRoomResponse, RpcError>& answer) {
    if (!answer.ok()) return fail(JoinError::from_rpc_error(answer.error()));
    // A decoded answer of any variant other than Native fails the join as invalid.
    const auto* native = std::get_if<protocol::JoinRoomResponse::Native>(&answer->value);
    if (!native) return fail(JoinError::invalid("not a native response"));
    // Only a server-opened bidirectional stream can carry the room: any other id could never be claimed.
    if (native->stream_id >= stream_id_limit || (native->stream_id & 0x3) != 0x1) {
        // Id 5 (binary 101) passes, because its low two bits 01 mark a server-opened bidirectional
        // stream; 4 or 7 fail, as does any id at or above 2^62.
        return fail(JoinError::invalid("invalid stream id"));
    }
    return native->stream_id;
}

asio::awaitable<TokenResult> request_reconnect_token(const rpc::AsyncRpc& main, std::uint64_t peer_id,
                                                     rpc::RpcTimeout limit) {
    protocol::RequestReconnectToken body;
    body.peer_id = peer_id;
    co_return co_await main.request<std::string>(
        std::move(body),
        [](std::span<const std::uint8_t> result) { return protocol::RequestReconnectToken::decode_reply(result); },
        limit);
}

}  // namespace main_stream

namespace worker {

namespace {

// Runs the request, the answer check and the stream claim in order, and stops at the first
// failure; each failure passes through ended_or.
asio::awaitable<JoinResult> join(const ConnectionSession& session, const ConnectionCommand::JoinRoom& command) {
    const auto& settings = session.shared->settings;
    // An I/O failure while the connection ends reports why it ended.
    auto ended_or = [&session](JoinError e) {
        // Only I/O failures are rewritten; a refusal or an invalid answer keeps its own text even
        // while the connection closes.
        if (e.kind != JoinError::Kind::Io) return e;
        if (auto reason = session.closed_reason()) {
            return JoinError::io_error(IoError::with(IoError::Kind::ConnectionReset, *reason));
        }
        return e;
    };

    auto answer = co_await main_stream::join_room(session.main, command.token, command.state, settings.join_timeout);
    // A time-out carries the configured limit in its text, unless the connection has closed
    // meanwhile; ended_or then replaces it with a reset.
    if (!answer.ok() && timed_out(answer.error())) {
        co_return fail(ended_or(JoinError::io_error(IoError::with(
            IoError::Kind::TimedOut, "no answer to JoinRoom within " + limit_text(settings.join_timeout)))));
    }
    auto stream_id = main_stream::judge_join_answer(answer);
    if (!stream_id.ok()) co_return fail(ended_or(std::move(stream_id).error()));

    // Waits up to the room-stream limit for the server-opened stream with this id.
    auto stream = co_await session.incoming->take(*stream_id, settings.room_stream_timeout);
    if (!stream.ok()) {
        // The server could not open the room's stream because this connection holds as many rooms as it may.
        const bool beyond_credit = (*stream_id >> 2) >= session.connection.peer_bidi_streams_allowed();
        // Only an I/O failure on a still-open connection is blamed on the room limit; a closed
        // connection falls through to ended_or.
        if (beyond_credit && stream.error().kind == JoinError::Kind::Io && !session.closed_reason()) {
            co_return fail(JoinError::message_text("too many rooms on one connection: at most " +
                                                   std::to_string(transport::rooms_per_connection()) +
                                                   " at a time"));
        }
        co_return fail(ended_or(std::move(stream).error()));
    }
    // The claimed stream's two halves become the room's RpcStream, and its writer task runs on
    // this coroutine's executor.
    co_return rpc::stream::spawn_writer(co_await asio::this_coro::executor, session.connection,
                                        std::move(stream->send), std::move(stream->recv));
}

}  // namespace

asio::awaitable<void> handle_join_room(std::shared_ptr<const ConnectionSession> session,
                                       ConnectionCommand::JoinRoom command) {
    auto result = co_await join(*session, command);
    // A requester that has gone hands the result back; dropping it closes the room's stream.
    (void)command.result.send(std::move(result));
}

// Unlike join, this checks the closed reason before the time-out, so a time-out during closure
// reports the reset.
asio::awaitable<TokenResult> reconnect_token(std::shared_ptr<const ConnectionSession> session, std::uint64_t peer_id) {
    const auto limit = session->shared->settings.token_timeout;
    auto answer = co_await main_stream::request_reconnect_token(session->main, peer_id, limit);
    // Successes and non-I/O failures, such as the server's refusal, pass through unchanged.
    if (answer.ok() || answer.error().kind != RpcError::Kind::Io) co_return answer;
    if (auto reason = session->closed_reason()) {
        co_return fail(RpcError::io_error(IoError::with(IoError::Kind::ConnectionReset, *reason)));
    }
    if (timed_out(answer.error())) {
        co_return fail(RpcError::io_error(IoError::with(
            IoError::Kind::TimedOut, "no answer to RequestReconnectToken within " + limit_text(limit))));
    }
    // Any other I/O failure on a still-open connection is returned as it came.
    co_return answer;
}

}  // namespace worker
}  // namespace vask::client_lib
