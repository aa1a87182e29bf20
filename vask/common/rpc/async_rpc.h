// AsyncRpc: MessagePack-RPC in both directions over one RpcStream. Callers send requests and wait for their
// responses; a reader task takes every incoming frame, hands requests to the handler registered for their method
// and routes responses to the requests waiting for them. open_stream opens a new RPC stream inside the session
// and performs the opening "Hello" exchange on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "vask/common/bytes.h"
#include "vask/common/async/oneshot.h"
#include "vask/common/protocol/bodies.h"
#include "vask/common/protocol/msgpack.h"
#include "vask/common/net/quic/connection.h"
#include "vask/common/result.h"
#include "vask/common/msgpack/decode_error.h"
#include "vask/common/rpc/io_error.h"
#include "vask/common/rpc/msgpack.h"
#include "vask/common/rpc/quic.h"

namespace vask::common::rpc {

// Why a request (or the opening of a stream) failed.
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

// The one-shot slot a waiting request receives its response frame through.
using ReplySlot = OneshotSender<Bytes>;

// The requests waiting for a response, by id; closed for good once the reader has ended. Closing drops every
// slot, which wakes each waiting request without a value.
class PendingMap {
public:
    // Registers the slot under the id (replacing, and so failing, an earlier one); false once closed.
    bool insert(std::uint32_t id, ReplySlot slot);
    // Removes and returns the slot of the id, if the map is open and holds it.
    std::optional<ReplySlot> take(std::uint32_t id);
    void close();
    bool is_closed() const;

private:
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::unordered_map<std::uint32_t, ReplySlot> slots_;
};

// Stores the response frame in the slot and wakes its request; hands the frame back when the request is gone.
inline Result<void, Bytes> complete(ReplySlot& slot, Bytes frame) { return slot.send(std::move(frame)); }

// What a handler answers: nothing (no reply), a complete response frame, or an error that ends the reader.
using HandlerResult = Result<std::optional<Bytes>, std::string>;
// Called with (has id, id, params bytes: a view into the request frame).
using RpcHandler = std::function<asio::awaitable<HandlerResult>(bool, std::uint32_t, Bytes)>;
using HandlerMap = std::map<std::string, RpcHandler, std::less<>>;
// Observes (method, frame, outgoing) without changing anything.
using RpcHook = std::function<void(std::string_view, const Bytes&, bool)>;
using OnClose = std::function<void()>;

// The id of the "Hello" request that opens every RPC stream the client opens.
inline constexpr std::uint32_t hello_request_id = 109467334;

class AsyncRpc {
public:
    // Spawns the reader task on `executor` and returns the handle.
    static AsyncRpc spawn(const asio::any_io_executor& executor, RpcStream stream, HandlerMap handlers = {},
                          RpcHook request_hook = {}, RpcHook response_hook = {}, OnClose on_close = {});

    // Sends one request with the body (its method is Body::method) and waits for the response; the result bytes
    // are read by `decode` (returning Result<T, RpcDecodeError>, or Result<void, RpcDecodeError>).
    template <class T, class Body, class Decode>
    asio::awaitable<Result<T, RpcError>> request(const Body& body, Decode decode) const {
        auto frame = co_await call(Body::method, [&body](std::uint32_t id) {
            return protocol::msgpack::encode_rpc(std::optional<std::uint32_t>(id), body);
        });
        if (!frame.ok()) co_return fail(std::move(frame).error());
        auto message = msgpack::decode_message(frame->span());
        if (!message.ok()) co_return fail(RpcError::decode_error(std::move(message).error()));
        const auto* response = message->response();
        // Only responses are routed to a waiting request.
        if (!response) co_return fail(RpcError::io_error(IoError::invalid_data()));
        if (response->is_error()) co_return fail(RpcError::remote_error(std::string(response->error())));
        auto decoded = decode(response->result());
        if (!decoded.ok()) co_return fail(RpcError::decode_error(std::move(decoded).error()));
        if constexpr (std::is_void_v<T>) {
            co_return Result<void, RpcError>();
        } else {
            co_return Result<T, RpcError>(std::move(*decoded));
        }
    }

    // Sends one request whose frame `encode` builds for the id given, and waits for the response frame.
    asio::awaitable<Result<Bytes, RpcError>> call(
        std::string_view method, const std::function<Result<Bytes, RpcDecodeError>(std::uint32_t)>& encode) const;

    // Opens a new RPC stream in the session: the stream signal, then "Hello" with the body; succeeds when the
    // reply is a nil success for the Hello's id. Frames that arrived behind the reply stay pending in the stream.
    static asio::awaitable<Result<RpcStream, RpcError>> open_stream(vask::common::quic::Connection connection,
                                                                     std::uint64_t session_id,
                                                                     protocol::Hello hello);

    const RpcSender& sender() const { return shared_->sender; }
    // Whether the reader has ended (every later request fails at once).
    bool is_closed() const { return shared_->pending.is_closed(); }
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

    static asio::awaitable<void> run_reader(RpcStream stream, HandlerMap handlers, std::shared_ptr<Shared> shared,
                                            OnClose on_close);

    std::shared_ptr<Shared> shared_;
};

}  // namespace vask::common::rpc
