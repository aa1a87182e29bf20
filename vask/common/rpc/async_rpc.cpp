/*
 * Runs a request-response protocol over one stream. PendingMap holds a one-shot reply slot per
 * outgoing request id under a mutex. exchange and call encode a request with the next id and wait
 * in send_and_wait, while the detached run_reader task routes each incoming response to its slot
 * by id and each incoming request to a handler, sending back its answer. The handle and the reader
 * share one Shared object. When the reader stops it closes the pending map, so waiters and later
 * requests fail with a connection reset, and then runs on_close.
 */
#include "vask/common/rpc/async_rpc.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "vask/common/async/join_handle.h"
#include "vask/common/log.h"
#include "vask/common/log_target.h"

namespace vask::common::rpc {

namespace {
constexpr auto target = log_target("vask_common::rpc::async_rpc");
}  // namespace

// Returns a ticket that tells this registration apart from an earlier one under the same id after
// the counter wraps. An older slot under that id is replaced, so its waiter gets no value. Returns
// none once closed.
std::optional<std::uint64_t> PendingMap::insert(std::uint32_t id, ReplySlot slot) {
    std::optional<Entry> replaced;  // dropped outside the lock
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    const std::uint64_t ticket = next_ticket_++;
    auto found = slots_.find(id);
    if (found != slots_.end()) {
        replaced.emplace(std::move(found->second));
        found->second = Entry{ticket, std::move(slot)};
    } else {
        slots_.emplace(id, Entry{ticket, std::move(slot)});
    }
    return ticket;
}

// Returns none when closed or when no request waits on id, e.g. a response arriving after its
// request gave up.
std::optional<ReplySlot> PendingMap::take(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    auto found = slots_.find(id);
    if (found == slots_.end()) return std::nullopt;
    ReplySlot slot = std::move(found->second.slot);
    slots_.erase(found);
    return std::optional<ReplySlot>(std::move(slot));
}

// Removes the entry only if the ticket still matches: if id 7 with ticket 3 was replaced by ticket
// 9, the release of ticket 3 leaves ticket 9 in place.
void PendingMap::remove(std::uint32_t id, std::uint64_t ticket) {
    std::optional<Entry> removed;  // dropped outside the lock
    std::lock_guard lock(mutex_);
    auto found = slots_.find(id);
    if (found == slots_.end() || found->second.ticket != ticket) return;
    removed.emplace(std::move(found->second));
    slots_.erase(found);
}

void PendingMap::close() {
    std::lock_guard lock(mutex_);
    // From here on, insert and take return none, so new requests fail at once.
    closed_ = true;
    // Dropping the slots under the lock wakes every waiting request without a value.
    std::unordered_map<std::uint32_t, Entry> old;
    old.swap(slots_);
    old.clear();
}

bool PendingMap::is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::size_t PendingMap::size() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
}

AsyncRpc AsyncRpc::spawn(const asio::any_io_executor& executor, RpcStream stream, HandlerMap handlers,
                         RpcHook request_hook, RpcHook response_hook, OnClose on_close) {
    // The reader coroutine holds its own reference to the shared state, so the state lives as long
    // as either the handle or the reader.
    auto shared = std::make_shared<Shared>(stream.sender);
    shared->request_hook = std::move(request_hook);
    shared->response_hook = std::move(response_hook);
    asio::co_spawn(executor, run_reader(std::move(stream), std::move(handlers), shared, std::move(on_close)),
                   asio::detached);
    return AsyncRpc(std::move(shared));
}

asio::awaitable<Result<RpcResponse, RpcError>> AsyncRpc::exchange(std::string_view method, ParamsWriter write_params,
                                                                  RpcTimeout limit) const {
    const std::uint32_t id = shared_->next_id.fetch_add(1);  // wraps at 2^32
    auto frame = frame::encode_request(id, method, write_params);
    // An encoding failure returns before anything is registered or sent.
    if (!frame.ok()) co_return fail(RpcError::encode_error(std::move(frame).error()));
    co_return co_await send_and_wait(method, id, std::move(*frame), limit);
}

// The encoder gets the id so it can write it into the frame. The whole response frame is returned,
// whether it holds a result or an error, for the caller to decode.
asio::awaitable<Result<Bytes, RpcError>> AsyncRpc::call(
    std::string_view method, const std::function<Result<Bytes, RpcDecodeError>(std::uint32_t)>& encode,
    RpcTimeout limit) const {
    const std::uint32_t id = shared_->next_id.fetch_add(1);  // wraps at 2^32
    auto frame = encode(id);
    if (!frame.ok()) co_return fail(RpcError::encode_error(std::move(frame).error()));
    auto response = co_await send_and_wait(method, id, std::move(*frame), limit);
    if (!response.ok()) co_return fail(std::move(response).error());
    co_return std::move(response->frame);
}

asio::awaitable<Result<RpcResponse, RpcError>> AsyncRpc::send_and_wait(std::string_view method, std::uint32_t id,
                                                                      Bytes frame, RpcTimeout limit) const {
    auto [slot, reply] = make_oneshot<RpcResponse>();
    if (shared_->request_hook) shared_->request_hook(method, frame, true);
    // The slot is registered before the frame is sent, so a response that arrives at once finds
    // it.
    const auto ticket = shared_->pending.insert(id, std::move(slot));
    if (!ticket) co_return fail(RpcError::io_error(IoError::connection_reset()));
    // However the wait ends (a response, the time limit, the task cancelled), the entry does not outlive it.
    struct Release {
        PendingMap& pending;
        std::uint32_t id;
        std::uint64_t ticket;
        ~Release() { pending.remove(id, ticket); }
    } release{shared_->pending, id, *ticket};

    // A failed send ends here, and Release still removes the registered entry.
    if (!shared_->sender.send(std::move(frame)).ok()) co_return fail(RpcError::io_error(IoError::connection_reset()));
    std::optional<RpcResponse> response;
    if (limit) {
        auto within = co_await timeout(*limit, reply.recv());
        // On timeout, Release removes the slot, so a response arriving later finds no slot and is
        // logged as unexpected.
        if (!within) co_return fail(RpcError::io_error(IoError::timed_out()));
        response = std::move(*within);
    } else {
        response = co_await reply.recv();
    }
    // No value means the slot was dropped, either by close or by a newer request with the same id.
    if (!response) co_return fail(RpcError::io_error(IoError::connection_reset()));
    if (shared_->response_hook) shared_->response_hook(method, response->frame, false);
    co_return std::move(*response);
}

asio::awaitable<void> AsyncRpc::run_reader(RpcStream stream, HandlerMap handlers, std::shared_ptr<Shared> shared,
                                           OnClose on_close) {
    // Holds the text logged when the loop ends on an error.
    std::optional<std::string> failure;

    for (;;) {
        auto next = co_await stream::read_message(stream);
        if (!next.ok()) {
            // A failed read ends the reader without a report; a frame refused as too long is a malformed frame.
            if (next.error().kind == IoError::Kind::InvalidData) failure = next.error().text();
            break;
        }
        if (!next->has_value()) break;  // end of stream
        Bytes frame = std::move(**next);
        auto header = frame::decode_header(frame.span());
        if (!header.ok()) {
            failure = header.error().text;
            break;
        }
        if (const auto* response = std::get_if<frame::ResponseHeader>(&header->kind)) {
            // A response consumes its slot; an unknown id is logged and the stream is read on.
            auto slot = shared->pending.take(response->id);
            if (!slot) {
                KAVO_LOG(Warn, target, "got unexpected rpc response (id:" + std::to_string(response->id) + ")");
                continue;
            }
            // A whole frame holds its last value whole: the result lies within it.
            auto value = frame::params_slice(frame.span(), header->length);
            if (!value.ok()) {
                failure = value.error().text;
                break;
            }
            // Exactly one of error or result is set below, each as a slice of this frame.
            RpcResponse decoded{frame, response->id, {}, std::nullopt};
            if (response->error) {
                // The error text lies within the frame, so it is taken as a slice of the frame at
                // the same bytes.
                const auto* text = reinterpret_cast<const std::uint8_t*>(response->error->data());
                decoded.error = frame.slice_ref(std::span(text, response->error->size()));
            } else {
                decoded.result = frame.slice_ref(*value);
            }
            (void)complete(*slot, std::move(decoded));  // a request that stopped waiting: the response is dropped
            continue;
        }
        const auto& request = std::get<frame::RequestHeader>(header->kind);
        auto handler = handlers.find(request.method);
        std::optional<Bytes> answer;
        std::string method(request.method);
        if (handler == handlers.end()) {
            if (!request.id) continue;  // an unknown notification is ignored
            // A request with an id to an unknown method gets an error response instead.
            answer = frame::encode_error_response(*request.id, "method not implemented");
        } else {
            const std::optional<std::uint32_t> id = request.id;
            if (shared->request_hook) shared->request_hook(method, frame, false);
            auto params = frame::params_slice(frame.span(), header->length);
            if (!params.ok()) {
                failure = params.error().text;
                break;
            }
            Bytes params_bytes = frame.slice(header->length, params->size());
            // The handler gets whether the request has an id, the id or 0, and the parameter
            // bytes. Its error ends the reader.
            auto handled = co_await handler->second(id.has_value(), id.value_or(0), std::move(params_bytes));
            if (!handled.ok()) {
                failure = handled.error();
                break;
            }
            answer = std::move(*handled);
        }
        // A handler that returns no answer sends nothing.
        if (!answer) continue;
        if (shared->response_hook) shared->response_hook(method, *answer, false);
        // Waits while too many answers are queued: the stream is not read on until the peer takes them.
        if (!(co_await stream.send_reply(std::move(*answer))).ok()) {
            failure = IoError::connection_reset().text();
            break;
        }
    }

    if (failure) KAVO_LOG(Warn, target, "failed reading rpc message; " + *failure);
    // Closing pending before on_close means every waiting slot has been dropped by the time
    // on_close runs, and later requests fail at insert.
    shared->pending.close();
    if (on_close) on_close();
    // The stream's receiving side and this task's sender clone are released with the task.
}

}  // namespace vask::common::rpc
