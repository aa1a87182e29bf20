// The room task: credentials, the connect loop with its back-off, joined periods, and the room's end.
#include "vask/client_lib/room/task.h"

#include <asio/this_coro.hpp>

#include "vask/client_lib/connect/connect_success.h"
#include "vask/client_lib/downstream.h"
#include "vask/client_lib/pool_command.h"
#include "vask/client_lib/room/interception.h"
#include "vask/client_lib/room/reconnect_delay.h"
#include "vask/common/async/join_handle.h"
#include "vask/common/async/select.h"
#include "vask/common/async/timer.h"
#include "vask/common/log.h"
#include "vask/common/protocol/bodies.h"
#include "vask/common/protocol/msgpack.h"

namespace vask::client_lib {

std::string RoomError::text() const {
    switch (kind) {
        case Kind::JoinFailed: return "joining the room failed (" + detail + ")";
        case Kind::Abandoned: return "room has been abandoned";
        case Kind::StreamClosed: return "room stream was closed (" + detail + ")";
        case Kind::ClosedByUser: return "room closed by user request";
        case Kind::GatewayFailed: return "gateway failed with (" + detail + ")";
    }
    return detail;
}

namespace room {

namespace protocol = common::protocol;
using common::Bytes;
using protocol::RoomStatus;

bool should_retry(const ConnectFailure& failure, bool first_loop) {
    if (first_loop) return failure.rejections == 0 && failure.attempts <= 2;
    return failure.rejections <= 2;
}

namespace {

// A select branch that is ready once a flag cell says true or its writers are all gone: the room's lifetime
// (gone with its last handle) and the pool's closing flag.
struct FlagSource {
    common::WatchReceiver<bool>* cell;

    std::optional<std::monostate> select_poll(common::detail::WaitSet& ws) {
        for (;;) {
            if (cell->borrow() || cell->is_closed()) return std::monostate{};
            if (!cell->select_poll(ws)) return std::nullopt;  // waiting; a change shows on the next look
        }
    }
};

// Child tasks own what they work on, so that they may safely outlive an abandoned wait of the room task.
asio::awaitable<common::Result<ConnectSuccess, ConnectFailure>> attempt_connect(std::shared_ptr<ConnectState> state) {
    co_return co_await connect::connect(*state);
}

using ReadResult = common::Result<std::optional<Bytes>, common::rpc::IoError>;

asio::awaitable<ReadResult> read_frame(std::shared_ptr<common::rpc::RpcStream> stream) {
    co_return co_await common::rpc::stream::read_message(*stream);
}

class RoomTask {
public:
    explicit RoomTask(RoomTaskInputs inputs) : in_(std::move(inputs)) {}

    asio::awaitable<void> run();

private:
    // Step 1: the room's credential slot from the pool; none when the pool is gone or closed.
    asio::awaitable<std::shared_ptr<Credentials>> obtain_credentials();
    // A connect loop: the joined connection and stream, or the room's final text.
    asio::awaitable<common::Result<ConnectSuccess, std::string>> connect_loop(const std::shared_ptr<Credentials>& credentials);
    // A joined period: ends with the RoomError that ended it.
    asio::awaitable<RoomError> joined_period(ConnectSuccess joined);
    // The room's end.
    void finish(const std::string& final_text);

    void report(RoomStatus status, std::optional<std::string> message = std::nullopt);
    // Runs the frame through the outgoing interception and queues it on the stream; an error ends the period.
    common::Result<void, std::string> send_frame(Interceptor& interceptor, const common::rpc::RpcStream& stream,
                                                 Bytes frame);

    RoomTaskInputs in_;
    bool joined_once_ = false;
    std::chrono::milliseconds gateway_limit_ = gateway::request_limit;
    std::shared_ptr<DownstreamSink> sink_;
    std::optional<common::WatchReceiver<bool>> closing_;
};

void RoomTask::report(RoomStatus status, std::optional<std::string> message) {
    auto room = in_.room.upgrade();
    if (!room || !sink_) return;
    downstream::push_room_status(*sink_, std::move(*room), protocol::RoomStatusChanged{status, std::move(message)});
}

asio::awaitable<std::shared_ptr<Credentials>> RoomTask::obtain_credentials() {
    auto [reply, answer] = common::make_oneshot<std::shared_ptr<Credentials>>();
    {
        auto pool = in_.pool.lock();
        if (!pool) co_return nullptr;
        // The room keeps the sink for itself, so its final status reaches the application even if the pool
        // object is dropped without a shutdown.
        sink_ = pool->sink();
        closing_.emplace(pool->closing());
        gateway_limit_ = pool->gateway_limit();
        if (!pool->send(PoolCommand{PoolCommand::AddCredentials{in_.token, in_.room, std::move(reply)}})) {
            co_return nullptr;
        }
    }
    auto slot = co_await answer.recv();
    co_return slot ? std::move(*slot) : nullptr;
}

asio::awaitable<common::Result<ConnectSuccess, std::string>> RoomTask::connect_loop(
    const std::shared_ptr<Credentials>& credentials) {
    const auto executor = co_await asio::this_coro::executor;
    // Prepare what the joins of this loop send: the stored state, its user data passed through the filter.
    auto state = std::make_shared<ConnectState>();
    if (in_.filter) {
        auto prepared = update_peer(in_.state.borrow(), *in_.filter);
        if (!prepared.ok()) co_return common::fail("failed to apply filter; " + prepared.error());
        state->state = std::move(*prepared);
    } else {
        state->state = in_.state.borrow();
    }
    state->pool = in_.pool;
    state->credentials = credentials;
    state->gateway = in_.gateway;
    state->gateway_limit = gateway_limit_;
    const auto loop_start = common::SteadyClock::now();
    const std::string gone_text = RoomError{RoomError::Kind::ClosedByUser, {}}.text();
    const std::string closing_text = ConnectionPoolClosedError::text;

    // The room stops at once, also within an attempt or a back-off wait, when its last handle goes or the pool
    // shuts down.
    FlagSource gone{&in_.lifetime};
    FlagSource closing{&*closing_};
    for (;;) {
        auto attempt = common::spawn(executor, attempt_connect(state));
        auto event = co_await common::select_biased(attempt, gone, closing);
        if (event.index() != 0) {
            attempt.abort();
            (void)co_await attempt.join();  // its connection, if it got one, goes with it
            co_return common::fail(event.index() == 1 ? gone_text : closing_text);
        }
        auto outcome = std::get<0>(std::move(event));
        if (!outcome.ok()) co_return common::fail(closing_text);  // the runtime is going away
        auto result = std::move(*outcome);
        if (result.ok()) co_return std::move(*result);

        const ConnectFailure& failure = result.error();
        if (!should_retry(failure, !joined_once_)) co_return common::fail(failure.message);
        report(RoomStatus::Joining, failure.message);
        const auto until = loop_start + reconnect_delay(failure.attempts);
        auto wait = co_await common::select_biased(gone, closing, common::Deadline{until});
        if (wait.index() == 0) co_return common::fail(gone_text);
        if (wait.index() == 1) co_return common::fail(closing_text);
    }
}

common::Result<void, std::string> RoomTask::send_frame(Interceptor& interceptor,
                                                       const common::rpc::RpcStream& stream, Bytes frame) {
    auto out = interceptor.outgoing(std::move(frame));
    if (!out.ok()) return common::fail(out.error().text);
    if (!*out) return {};
    KAVO_LOG(Trace, log_target, "send " + downstream::byte_string(out->value().span()));
    auto sent = stream.sender.send(std::move(out->value()));
    if (!sent.ok()) return common::fail(sent.error().text());
    return {};
}

asio::awaitable<RoomError> RoomTask::joined_period(ConnectSuccess joined) {
    const auto executor = co_await asio::this_coro::executor;
    joined_once_ = true;
    report(RoomStatus::Joined);
    Interceptor interceptor(in_.filter, InterceptContext{&in_.state, joined.connection, in_.room, &in_.connection, {}});
    auto stream = std::make_shared<common::rpc::RpcStream>(std::move(joined.stream));

    // The stream is read by a task of its own, one frame per task, so that waiting for a frame and for a command
    // can be raced without losing either.
    auto read_next = [&] { return common::spawn(executor, read_frame(stream)); };
    auto reader = read_next();
    bool reading = true;  // the reader's outcome has not been taken yet
    std::optional<RoomError> end;
    while (!end) {
        auto event = co_await common::select(in_.commands, reader);
        if (event.index() == 0) {
            auto command = std::get<0>(std::move(event));
            if (!command) {
                end = RoomError{RoomError::Kind::Abandoned, {}};
            } else if (auto* rpc = std::get_if<RoomCommand::SendRpc>(&command->value)) {
                auto sent = send_frame(interceptor, *stream, std::move(rpc->frame));
                if (!sent.ok()) end = RoomError{RoomError::Kind::StreamClosed, sent.error()};
            } else if (std::holds_alternative<RoomCommand::RefreshUserData>(command->value)) {
                protocol::UpdatePeer body{in_.state.borrow().user_data};
                auto frame = protocol::msgpack::encode_rpc(std::nullopt, body);
                if (!frame.ok()) {
                    end = RoomError{RoomError::Kind::StreamClosed, frame.error().text};
                } else {
                    auto sent = send_frame(interceptor, *stream, std::move(*frame));
                    if (!sent.ok()) end = RoomError{RoomError::Kind::StreamClosed, sent.error()};
                }
            } else {
                end = RoomError{RoomError::Kind::ClosedByUser, {}};
            }
            continue;
        }
        reading = false;
        auto outcome = std::get<1>(std::move(event));
        if (!outcome.ok()) {
            end = RoomError{RoomError::Kind::StreamClosed, "connection reset"};
            continue;
        }
        auto read = std::move(*outcome);
        if (!read.ok()) {
            end = RoomError{RoomError::Kind::StreamClosed, read.error().text()};
            continue;
        }
        if (!*read) {
            end = RoomError{RoomError::Kind::StreamClosed, "no more data"};
            continue;
        }
        reader = read_next();
        reading = true;
        Bytes frame = std::move(**read);
        // Logged as received: with a filter this is the room's own form (sealed), never what the filter opens.
        KAVO_LOG(Trace, log_target, "recv " + downstream::byte_string(frame.span()));
        std::shared_ptr<const protocol::DecodedFrame> decoded;
        auto delivered = interceptor.incoming(std::move(frame), &decoded);
        if (!delivered.ok()) {
            end = RoomError{RoomError::Kind::StreamClosed, delivered.error().text};
            continue;
        }
        if (!*delivered) continue;
        if (auto room = in_.room.upgrade(); room && sink_) {
            sink_->deliver(DownstreamEvent{
                DownstreamEvent::Rpc{std::move(*room), std::move(delivered->value()), std::move(decoded)}});
        }
    }
    // End of the period: the room has no connection until the next period's "Joined".
    if (reading) {
        reader.abort();
        (void)co_await reader.join();
    }
    in_.connection.send(std::nullopt);
    co_return std::move(*end);
}

void RoomTask::finish(const std::string& final_text) {
    KAVO_LOG(Debug, log_target, "room closed; " + final_text);
    report(RoomStatus::Closed, final_text);
    // Everything the task owns goes with it: closing the queue makes later commands drop at once.
    in_.commands.close();
}

asio::awaitable<void> RoomTask::run() {
    auto credentials = co_await obtain_credentials();
    if (!credentials) co_return;  // the pool is gone: nothing is reported
    KAVO_LOG(Debug, log_target, "starting connection");
    report(RoomStatus::Joining);
    for (;;) {
        auto joined = co_await connect_loop(credentials);
        if (!joined.ok()) co_return finish(joined.error());
        RoomError end = co_await joined_period(std::move(*joined));
        if (end.kind == RoomError::Kind::Abandoned || end.kind == RoomError::Kind::ClosedByUser) {
            co_return finish(end.text());
        }
        report(RoomStatus::Joining, end.text());
    }
}

}  // namespace

asio::awaitable<void> run_room_task(RoomTaskInputs inputs) {
    RoomTask task(std::move(inputs));
    co_await task.run();
}

}  // namespace room
}  // namespace vask::client_lib
