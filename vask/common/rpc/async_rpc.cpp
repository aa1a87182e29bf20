#include "vask/common/rpc/async_rpc.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "vask/common/net/h3/frame.h"
#include "vask/common/log.h"

namespace vask::common::rpc {

namespace {
constexpr const char* target = "vask_common::rpc::async_rpc";
}  // namespace

bool PendingMap::insert(std::uint32_t id, ReplySlot slot) {
    std::optional<ReplySlot> replaced;  // dropped outside the lock
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    auto found = slots_.find(id);
    if (found != slots_.end()) {
        replaced.emplace(std::move(found->second));
        found->second = std::move(slot);
    } else {
        slots_.emplace(id, std::move(slot));
    }
    return true;
}

std::optional<ReplySlot> PendingMap::take(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    auto found = slots_.find(id);
    if (found == slots_.end()) return std::nullopt;
    ReplySlot slot = std::move(found->second);
    slots_.erase(found);
    return std::optional<ReplySlot>(std::move(slot));
}

void PendingMap::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Dropping the slots under the lock wakes every waiting request without a value.
    std::unordered_map<std::uint32_t, ReplySlot> old;
    old.swap(slots_);
    old.clear();
}

bool PendingMap::is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

AsyncRpc AsyncRpc::spawn(const asio::any_io_executor& executor, RpcStream stream, HandlerMap handlers,
                         RpcHook request_hook, RpcHook response_hook, OnClose on_close) {
    auto shared = std::make_shared<Shared>(stream.sender);
    shared->request_hook = std::move(request_hook);
    shared->response_hook = std::move(response_hook);
    asio::co_spawn(executor, run_reader(std::move(stream), std::move(handlers), shared, std::move(on_close)),
                   asio::detached);
    return AsyncRpc(std::move(shared));
}

asio::awaitable<Result<Bytes, RpcError>> AsyncRpc::call(
    std::string_view method, const std::function<Result<Bytes, RpcDecodeError>(std::uint32_t)>& encode) const {
    auto [slot, reply] = make_oneshot<Bytes>();
    const std::uint32_t id = shared_->next_id.fetch_add(1);  // wraps at 2^32
    auto frame = encode(id);
    if (!frame.ok()) co_return fail(RpcError::encode_error(std::move(frame).error()));
    if (shared_->request_hook) shared_->request_hook(method, *frame, true);
    if (!shared_->pending.insert(id, std::move(slot))) co_return fail(RpcError::io_error(IoError::connection_reset()));
    if (!shared_->sender.send(std::move(*frame)).ok()) {
        co_return fail(RpcError::io_error(IoError::connection_reset()));
    }
    auto response = co_await reply.recv();
    if (!response) co_return fail(RpcError::io_error(IoError::connection_reset()));
    if (shared_->response_hook) shared_->response_hook(method, *response, false);
    co_return std::move(*response);
}

asio::awaitable<void> AsyncRpc::run_reader(RpcStream stream, HandlerMap handlers, std::shared_ptr<Shared> shared,
                                           OnClose on_close) {
    std::optional<std::string> failure;
    auto send_response = [&](std::string_view method, Bytes response) -> bool {
        if (shared->response_hook) shared->response_hook(method, response, false);
        if (!stream.sender.send(std::move(response)).ok()) {
            failure = IoError::connection_reset().text();
            return false;
        }
        return true;
    };

    for (;;) {
        auto next = co_await quic::read_message(stream);
        if (!next.ok()) {
            // A failed read ends the reader without a report; a frame refused as too long is a malformed frame.
            if (next.error().kind == IoError::Kind::InvalidData) failure = next.error().text();
            break;
        }
        if (!next->has_value()) break;  // end of stream
        Bytes frame = std::move(**next);
        auto header = msgpack::decode_header(frame.span());
        if (!header.ok()) {
            failure = header.error().text;
            break;
        }
        if (const auto* response = std::get_if<msgpack::ResponseHeader>(&header->kind)) {
            auto slot = shared->pending.take(response->id);
            if (slot) {
                (void)complete(*slot, std::move(frame));  // a request that stopped waiting: the frame is dropped
            } else {
                KAVO_LOG(Warn, target, "got unexpected rpc response (id:" + std::to_string(response->id) + ")");
            }
            continue;
        }
        const auto& request = std::get<msgpack::RequestHeader>(header->kind);
        auto handler = handlers.find(request.method);
        if (handler == handlers.end()) {
            if (!request.id) continue;  // an unknown notification is ignored
            if (!send_response(request.method,
                               msgpack::encode_error_response(*request.id, "method not implemented"))) {
                break;
            }
            continue;
        }
        const std::string method(request.method);  // the frame stays alive; copied for the hooks' lifetime anyway
        const std::optional<std::uint32_t> id = request.id;
        if (shared->request_hook) shared->request_hook(method, frame, false);
        auto params = msgpack::params_slice(frame.span(), header->length);
        if (!params.ok()) {
            failure = params.error().text;
            break;
        }
        Bytes params_bytes = frame.slice(header->length, params->size());
        auto answer = co_await handler->second(id.has_value(), id.value_or(0), std::move(params_bytes));
        if (!answer.ok()) {
            failure = answer.error();
            break;
        }
        if (answer->has_value() && !send_response(method, std::move(**answer))) break;
    }

    if (failure) KAVO_LOG(Warn, target, "failed reading rpc message; " + *failure);
    shared->pending.close();
    if (on_close) on_close();
    // The stream's receiving side and this task's sender clone are released with the task.
}

asio::awaitable<Result<RpcStream, RpcError>> AsyncRpc::open_stream(vask::common::quic::Connection connection,
                                                                   std::uint64_t session_id, protocol::Hello hello) {
    auto opened = co_await connection.open_bi();
    if (!opened.ok()) co_return fail(RpcError::io_error(IoError::with(IoError::Kind::Other, opened.error().text())));
    auto [send, recv] = std::move(*opened);
    RpcStream stream = quic::spawn_writer(co_await asio::this_coro::executor, connection, std::move(send),
                                          std::move(recv));

    BytesMut signal;
    h3::Frame::webtransport(session_id).encode(signal);
    if (!stream.sender.send(Bytes(std::move(signal))).ok()) {
        co_return fail(RpcError::io_error(IoError::connection_reset()));
    }
    auto frame = protocol::msgpack::encode_rpc(std::optional<std::uint32_t>(hello_request_id), hello);
    if (!frame.ok()) co_return fail(RpcError::encode_error(std::move(frame).error()));
    if (!stream.sender.send(std::move(*frame)).ok()) co_return fail(RpcError::io_error(IoError::connection_reset()));

    auto reply = co_await quic::read_message(stream);
    if (!reply.ok()) co_return fail(RpcError::io_error(std::move(reply).error()));
    if (!reply->has_value()) co_return fail(RpcError::io_error(IoError::connection_reset()));
    auto message = msgpack::decode_message((**reply).span());
    if (!message.ok()) co_return fail(RpcError::decode_error(std::move(message).error()));
    const auto* response = message->response();
    if (!response || response->id != hello_request_id) {
        co_return fail(RpcError::io_error(IoError::invalid_data()));
    }
    if (response->is_error()) co_return fail(RpcError::remote_error(std::string(response->error())));
    auto nil = protocol::Hello::decode_reply(response->result());
    if (!nil.ok()) co_return fail(RpcError::decode_error(std::move(nil).error()));
    co_return std::move(stream);
}

}  // namespace vask::common::rpc
