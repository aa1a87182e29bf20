// AsyncRpc: MessagePack-RPC in both directions over one RpcStream. Callers send requests and wait for their
// responses, each within a time limit if they wish; a reader task takes every incoming frame, hands requests to the
// handler registered for their method and routes each response, decoded, to the request waiting for it.
//
// Request bodies are any type with a method name and a params writer (RequestBody); results are read by a decoder
// the caller passes. The RPC layer knows nothing of the room protocol's types.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "vask/common/async/oneshot.h"
#include "vask/common/bytes.h"
#include "vask/common/result.h"
#include "vask/common/rpc/frame/reader.h"
#include "vask/common/rpc/frame/writer.h"
#include "vask/common/rpc/io_error.h"
#include "vask/common/rpc/stream.h"

namespace vask::common::rpc {

// Why a request failed.
struct RpcError {
    enum class Kind { Encode, Decode, Io, Remote };
    Kind kind = Kind::Io;
    RpcDecodeError decode{RpcDecodeKind::Message, {}};  // Encode, Decode
    IoError io;                                          // Io
    std::string remote;                                  // Remote: the peer's error text

    static RpcError encode_error(RpcDecodeError e) { return RpcError{Kind::Encode, std::move(e), {}, {}}; }
    static RpcError decode_error(RpcDecodeError e) { return RpcError{Kind::Decode, std::move(e), {}, {}}; }
    static RpcError io_error(IoError e) { return RpcError{Kind::Io, {RpcDecodeKind::Message, {}}, std::move(e), {}}; }
    static RpcError remote_error(std::string text) {
        return RpcError{Kind::Remote, {RpcDecodeKind::Message, {}}, {}, std::move(text)};
    }

    std::string text() const {
        switch (kind) {
            case Kind::Encode:
            case Kind::Decode: return decode.text;
            case Kind::Io: return io.text();
            case Kind::Remote: return remote;
        }
        return {};
    }
};

// A response as the reader hands it to the waiting request: decoded once, its result or error text a view into
// the frame.
struct RpcResponse {
    Bytes frame;  // the whole response frame
    std::uint32_t id = 0;
    Bytes result;  // the result value of a success
    std::optional<Bytes> error;  // the error text of a failure

    bool is_error() const { return error.has_value(); }
    std::string_view error_text() const {
        if (!error) return {};
        return std::string_view(reinterpret_cast<const char*>(error->data()), error->size());
    }
};

// The one-shot slot a waiting request receives its response through.
using ReplySlot = OneshotSender<RpcResponse>;

// The requests waiting for a response, by id; closed for good once the reader has ended. Closing drops every
// slot, which wakes each waiting request without a value.
class PendingMap {
public:
    // Registers the slot under the id (replacing, and so failing, an earlier one) and returns the entry's ticket;
    // nothing once closed.
    std::optional<std::uint64_t> insert(std::uint32_t id, ReplySlot slot);
    // Removes and returns the slot of the id, if the map is open and holds it.
    std::optional<ReplySlot> take(std::uint32_t id);
    // Removes the entry of the id if it is still the one with this ticket (a request that stopped waiting).
    void remove(std::uint32_t id, std::uint64_t ticket);
    void close();
    bool is_closed() const;
    std::size_t size() const;

private:
    struct Entry {
        std::uint64_t ticket;
        ReplySlot slot;
    };
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::uint64_t next_ticket_ = 0;
    std::unordered_map<std::uint32_t, Entry> slots_;
};

// Stores the response in the slot and wakes its request; hands the response back when the request is gone.
inline Result<void, RpcResponse> complete(ReplySlot& slot, RpcResponse response) {
    return slot.send(std::move(response));
}

// What a handler answers: nothing (no reply), a complete response frame, or an error that ends the reader.
using HandlerResult = Result<std::optional<Bytes>, std::string>;
// Called with (has id, id, params bytes: a view into the request frame).
using RpcHandler = std::function<asio::awaitable<HandlerResult>(bool, std::uint32_t, Bytes)>;
using HandlerMap = std::map<std::string, RpcHandler, std::less<>>;
// Observes (method, frame, outgoing) without changing anything.
using RpcHook = std::function<void(std::string_view, const Bytes&, bool)>;
using OnClose = std::function<void()>;

// A request's time limit; none waits as long as the stream lives.
using RpcTimeout = std::optional<std::chrono::steady_clock::duration>;

class AsyncRpc {
public:
    // Spawns the reader task on `executor` and returns the handle.
    static AsyncRpc spawn(const asio::any_io_executor& executor, RpcStream stream, HandlerMap handlers = {},
                          RpcHook request_hook = {}, RpcHook response_hook = {}, OnClose on_close = {});

    // Sends one request with the body (its method is Body::method) and waits for the response, at most `limit`
    // when one is given (then an Io error of kind timed out); the result bytes are read by `decode` (returning
    // Result<T, RpcDecodeError>, or Result<void, RpcDecodeError>). A request that stops waiting (time limit, or its
    // task cancelled) gives up its slot at once; a response that comes later is dropped as unexpected.
    template <class T, RequestBody Body, class Decode>
    asio::awaitable<Result<T, RpcError>> request(Body body, Decode decode, RpcTimeout limit = std::nullopt) const {
        auto response =
            co_await exchange(Body::method, [&body](BytesMut& out) { body.encode(out); }, limit);
        if (!response.ok()) co_return fail(std::move(response).error());
        if (response->is_error()) co_return fail(RpcError::remote_error(std::string(response->error_text())));
        auto decoded = decode(response->result.span());
        if (!decoded.ok()) co_return fail(RpcError::decode_error(std::move(decoded).error()));
        if constexpr (std::is_void_v<T>) {
            co_return Result<void, RpcError>();
        } else {
            co_return Result<T, RpcError>(std::move(*decoded));
        }
    }

    // Sends one request with the method and params that `write_params` writes, and waits for its response.
    asio::awaitable<Result<RpcResponse, RpcError>> exchange(std::string_view method, ParamsWriter write_params,
                                                            RpcTimeout limit = std::nullopt) const;

    // Sends one request whose whole frame `encode` builds for the id given, and waits for the response frame.
    asio::awaitable<Result<Bytes, RpcError>> call(
        std::string_view method, const std::function<Result<Bytes, RpcDecodeError>(std::uint32_t)>& encode,
        RpcTimeout limit = std::nullopt) const;

    const RpcSender& sender() const { return shared_->sender; }
    // Whether the reader has ended (every later request fails at once).
    bool is_closed() const { return shared_->pending.is_closed(); }
    // Requests waiting for their response.
    std::size_t pending_requests() const { return shared_->pending.size(); }
    // The id the next request takes (tests).
    void set_next_id(std::uint32_t id) const { shared_->next_id.store(id); }

private:
    struct Shared {
        explicit Shared(RpcSender s) : sender(std::move(s)) {}
        RpcSender sender;
        PendingMap pending;
        RpcHook request_hook;
        RpcHook response_hook;
        std::atomic<std::uint32_t> next_id{1};
    };
    explicit AsyncRpc(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    // Sends an encoded request frame under its id and waits for the response.
    asio::awaitable<Result<RpcResponse, RpcError>> send_and_wait(std::string_view method, std::uint32_t id,
                                                                 Bytes frame, RpcTimeout limit) const;
    static asio::awaitable<void> run_reader(RpcStream stream, HandlerMap handlers, std::shared_ptr<Shared> shared,
                                            OnClose on_close);

    std::shared_ptr<Shared> shared_;
};

}  // namespace vask::common::rpc
