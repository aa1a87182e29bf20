#include "vask/client_lib/connection/incoming_streams.h"

#include <algorithm>

#include <asio/this_coro.hpp>

#include "vask/client_lib/connection/worker.h"
#include "vask/common/async/join_handle.h"
#include "vask/common/log.h"
#include "vask/common/session/request.h"
#include "vask/common/session/session_streams.h"

namespace vask::client_lib {

using vask::common::Result;
using vask::common::fail;
using vask::common::rpc::IoError;

IncomingStreams::IncomingStreams(asio::any_io_executor executor, std::chrono::milliseconds unclaimed_limit)
    : executor_(std::move(executor)), unclaimed_limit_(unclaimed_limit) {}

std::optional<std::size_t> IncomingStreams::find(std::uint64_t id) const {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].id == id) return i;
    }
    return std::nullopt;
}

IncomingStreams::Entry IncomingStreams::remove_at(std::size_t index) {
    Entry out = std::move(entries_[index]);
    if (index + 1 != entries_.size()) entries_[index] = std::move(entries_.back());
    entries_.pop_back();
    return out;
}

void IncomingStreams::deliver(IncomingStream stream) {
    std::optional<Entry> released;                // streams and timers go outside the lock
    std::optional<IncomingStream> dropped;
    std::lock_guard lock(mutex_);
    if (closed_) {
        dropped.emplace(std::move(stream));
        return;
    }
    if (auto gave_up = std::find(abandoned_.begin(), abandoned_.end(), stream.id); gave_up != abandoned_.end()) {
        // Its join gave up waiting: closing it at once lets the server end that room and frees its place.
        abandoned_.erase(gave_up);
        dropped.emplace(std::move(stream));
        return;
    }
    auto found = find(stream.id);
    if (found) {
        if (std::holds_alternative<Arrived>(entries_[*found].slot)) {
            dropped.emplace(std::move(stream));  // the stream kept first stays claimable
            return;
        }
        released.emplace(remove_at(*found));
        auto& waiter = std::get<Awaited>(released->slot).waiter;
        // A join that has gone hands the stream back; it is dropped with `released`.
        (void)waiter.send(std::move(stream));
        return;
    }
    const std::uint64_t serial = next_serial_++;
    auto timer = std::make_unique<asio::steady_timer>(executor_, unclaimed_limit_);
    timer->async_wait([weak = weak_from_this(), id = stream.id, serial](std::error_code ec) {
        if (ec) return;  // the entry was claimed or removed, which destroyed the timer
        if (auto self = weak.lock()) self->expire(id, serial);
    });
    entries_.push_back(Entry{stream.id, serial, Arrived{std::move(stream), std::move(timer)}});
}

void IncomingStreams::expire(std::uint64_t id, std::uint64_t serial) {
    std::optional<Entry> released;
    std::lock_guard lock(mutex_);
    auto found = find(id);
    if (!found || entries_[*found].serial != serial) return;
    released.emplace(remove_at(*found));
    KAVO_LOG(Debug, worker::log_target,
             "closing stream " + std::to_string(id) + ", which no room claimed within " +
                 std::to_string(unclaimed_limit_.count()) + " ms");
}

asio::awaitable<Result<IncomingStream, JoinError>> IncomingStreams::take(std::uint64_t id,
                                                                         std::chrono::milliseconds limit) {
    std::optional<vask::common::OneshotReceiver<IncomingStream>> receiver;
    std::uint64_t serial = 0;
    {
        std::optional<Entry> taken;
        std::lock_guard lock(mutex_);
        if (closed_) co_return fail(JoinError::io_error(*closed_));
        auto found = find(id);
        if (found) {
            if (std::holds_alternative<Awaited>(entries_[*found].slot)) {
                co_return fail(JoinError::message_text("stream is already being awaited"));
            }
            taken.emplace(remove_at(*found));
            co_return std::move(std::get<Arrived>(taken->slot).stream);
        }
        auto [sender, rx] = vask::common::make_oneshot<IncomingStream>();
        serial = next_serial_++;
        entries_.push_back(Entry{id, serial, Awaited{std::move(sender)}});
        receiver.emplace(std::move(rx));
    }

    // The receiver lives in a shared cell: the bounded wait runs it as a child task, which may finish after
    // this frame when the join itself is cancelled.
    auto cell = std::make_shared<vask::common::OneshotReceiver<IncomingStream>>(std::move(*receiver));
    auto wait = [](std::shared_ptr<vask::common::OneshotReceiver<IncomingStream>> rx)
        -> asio::awaitable<std::optional<IncomingStream>> { co_return co_await rx->recv(); };
    auto arrived = co_await vask::common::timeout(limit, wait(cell));
    if (arrived && *arrived) co_return std::move(**arrived);

    std::lock_guard lock(mutex_);
    if (!arrived) {
        // Leave the table; the stream, should it come later, is closed on arrival (nobody will claim it).
        std::optional<Entry> released;
        auto found = find(id);
        if (found && entries_[*found].serial == serial) released.emplace(remove_at(*found));
        if (abandoned_.size() == kMaxAbandoned) abandoned_.erase(abandoned_.begin());
        abandoned_.push_back(id);
        co_return fail(JoinError::io_error(IoError::with(
            IoError::Kind::Other,
            "room stream " + std::to_string(id) + " did not arrive within " + std::to_string(limit.count()) + " ms")));
    }
    // The sending end went without a stream: the table was closed.
    co_return fail(JoinError::io_error(closed_ ? *closed_ : IoError::connection_reset()));
}

void IncomingStreams::close(IoError reason) {
    std::vector<Entry> released;  // waiters are woken and streams closed outside the lock
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = std::move(reason);
        released.swap(entries_);
    }
}

std::size_t IncomingStreams::arrived_count() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : entries_) n += std::holds_alternative<Arrived>(e.slot) ? 1 : 0;
    return n;
}

std::size_t IncomingStreams::awaited_count() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : entries_) n += std::holds_alternative<Awaited>(e.slot) ? 1 : 0;
    return n;
}

namespace worker {

asio::awaitable<void> dispatch_incoming_streams(vask::common::quic::Connection connection,
                                                std::shared_ptr<IncomingStreams> incoming) {
    // The session layer sorts several streams at a time (each within its first-frame limit) and refuses every
    // stream that is no session stream; the session streams come out here in the order their signals completed.
    vask::common::session::SessionStreams streams(co_await asio::this_coro::executor, connection,
                                                  vask::common::session::request::session_id);
    for (;;) {
        auto stream = co_await streams.next();
        if (!stream) break;
        const std::uint64_t id = stream->first.id();
        incoming->deliver(IncomingStream{id, std::move(stream->first), std::move(stream->second)});
    }
}

}  // namespace worker
}  // namespace vask::client_lib
