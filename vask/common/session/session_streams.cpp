// Accepting the server's bidirectional streams and sorting them concurrently.
#include "vask/common/session/session_streams.h"

#include <algorithm>
#include <deque>
#include <set>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "vask/common/async/join_handle.h"
#include "vask/common/async/wait_list.h"

namespace vask::common::h3 {

using StreamPair = std::pair<quic::SendStream, quic::RecvStream>;

const char* claim_error_text(ClaimError e) {
    switch (e) {
        case ClaimError::InvalidId:
            return "invalid stream id";
        case ClaimError::AlreadyAwaited:
            return "stream is already being awaited";
        case ClaimError::Refused:
            return "stream was refused";
        case ClaimError::Closed:
            return "connection reset";
    }
    return "connection reset";
}

struct SessionStreams::State {
    std::mutex mutex;
    common::detail::WaitList waiters;
    std::deque<StreamPair> ready;
    std::set<std::uint64_t> awaited;  // ids that a claim waits for
    std::set<std::uint64_t> refused;  // awaited ids whose stream was refused
    std::size_t sorting = 0;
    bool accepting = true;  // the accept loop runs
    bool stopped = false;
    JoinHandle<void> accept_task;
};

namespace {

asio::awaitable<void> sort_one(std::shared_ptr<SessionStreams::State> state, StreamPair stream, std::uint64_t session,
                               std::chrono::milliseconds limit) {
    const std::uint64_t id = stream.second.id();
    std::optional<StreamPair> sorted;
    try {
        sorted = co_await request::sort_stream(std::move(stream.first), std::move(stream.second), session, limit);
    } catch (...) {
        // Cancelled with the executor: nothing to hand out.
    }
    std::optional<StreamPair> dropped;  // released outside the lock
    std::lock_guard lock(state->mutex);
    --state->sorting;
    if (sorted) {
        if (state->stopped) {
            dropped = std::move(sorted);
        } else {
            state->ready.push_back(std::move(*sorted));
        }
    } else if (state->awaited.count(id)) {
        state->refused.insert(id);
    }
    state->waiters.notify_all();
}

asio::awaitable<void> accept_loop(std::shared_ptr<SessionStreams::State> state, quic::Connection connection,
                                  std::uint64_t session, std::chrono::milliseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto accepted = co_await connection.accept_bi();
        if (!accepted.ok()) break;
        {
            std::lock_guard lock(state->mutex);
            if (state->stopped) break;
            ++state->sorting;
        }
        asio::co_spawn(executor, sort_one(state, std::move(*accepted), session, limit), asio::detached);
    }
    std::lock_guard lock(state->mutex);
    state->accepting = false;
    state->waiters.notify_all();
}

}  // namespace

SessionStreams::SessionStreams(const asio::any_io_executor& executor, quic::Connection connection,
                               std::uint64_t session, std::chrono::milliseconds first_frame_limit)
    : state_(std::make_shared<State>()) {
    state_->accept_task = spawn(executor, accept_loop(state_, std::move(connection), session, first_frame_limit));
}

SessionStreams::~SessionStreams() { stop(); }

void SessionStreams::stop() {
    if (!state_) return;
    std::deque<StreamPair> dropped;  // released outside the lock
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped) return;
        state_->stopped = true;
        dropped.swap(state_->ready);
        state_->waiters.notify_all();
    }
    state_->accept_task.abort();
}

asio::awaitable<std::optional<StreamPair>> SessionStreams::next() {
    auto state = state_;
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(state->mutex);
            if (state->stopped) co_return std::nullopt;
            if (!state->ready.empty()) {
                StreamPair out = std::move(state->ready.front());
                state->ready.pop_front();
                co_return out;
            }
            if (!state->accepting && state->sorting == 0) co_return std::nullopt;
            seen = state->waiters.generation();
        }
        co_await common::detail::async_wait_change(state, seen);
    }
}

asio::awaitable<Result<StreamPair, ClaimError>> SessionStreams::claim(std::uint64_t id) {
    if (!is_server_bidi_id(id)) co_return fail(ClaimError::InvalidId);
    auto state = state_;
    {
        std::lock_guard lock(state->mutex);
        if (state->awaited.count(id)) co_return fail(ClaimError::AlreadyAwaited);
        state->awaited.insert(id);
    }
    // The mark goes with the claim, however it ends (a cancelled wait included).
    struct Unmark {
        std::shared_ptr<State> state;
        std::uint64_t id;
        ~Unmark() {
            std::lock_guard lock(state->mutex);
            state->awaited.erase(id);
            state->refused.erase(id);
        }
    } unmark{state, id};
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(state->mutex);
            if (state->stopped) co_return fail(ClaimError::Closed);
            auto found = std::find_if(state->ready.begin(), state->ready.end(),
                                      [&](const StreamPair& p) { return p.second.id() == id; });
            if (found != state->ready.end()) {
                StreamPair out = std::move(*found);
                state->ready.erase(found);
                co_return out;
            }
            if (state->refused.count(id)) co_return fail(ClaimError::Refused);
            if (!state->accepting && state->sorting == 0) co_return fail(ClaimError::Closed);
            seen = state->waiters.generation();
        }
        co_await common::detail::async_wait_change(state, seen);
    }
}

std::size_t SessionStreams::sorting() const {
    std::lock_guard lock(state_->mutex);
    return state_->sorting;
}

std::size_t SessionStreams::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->ready.size();
}

}  // namespace vask::common::h3
