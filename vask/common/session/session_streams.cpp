// Accepting the server's bidirectional streams and sorting them concurrently.
#include "vask/common/session/session_streams.h"

#include <deque>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "vask/common/async/join_handle.h"
#include "vask/common/async/wait_list.h"

namespace vask::common::session {

using StreamPair = std::pair<quic::SendStream, quic::RecvStream>;

// Shared by the owner, the accept loop and every sort task, so those tasks can outlive the
// SessionStreams object; all fields except accept_task are guarded by mutex.
struct SessionStreams::State {
    std::mutex mutex;
    common::detail::WaitList waiters;
    std::deque<StreamPair> ready;
    // Sort tasks in flight, counted up before each is spawned, so next never sees zero while an
    // accepted stream is still being sorted.
    std::size_t sorting = 0;
    bool accepting = true;  // the accept loop runs
    // Set once by stop and never cleared; after it, sorted streams are dropped and next gives
    // nullopt.
    bool stopped = false;
    JoinHandle<void> accept_task;
};

namespace {

asio::awaitable<void> sort_one(std::shared_ptr<SessionStreams::State> state, StreamPair stream, std::uint64_t session,
                               std::chrono::milliseconds limit) {
    std::optional<StreamPair> sorted;
    try {
        sorted = co_await request::sort_stream(std::move(stream.first), std::move(stream.second), session, limit);
    } catch (...) {
        // Cancelled with the executor: nothing to hand out.
    }
    // Declared before the lock guard, so it is destroyed after the guard has unlocked.
    std::optional<StreamPair> dropped;  // released outside the lock
    std::lock_guard lock(state->mutex);
    --state->sorting;
    if (sorted) {
        if (state->stopped) {
            dropped = std::move(sorted);
        } else {
            state->ready.push_back(std::move(*sorted));
        }
    }
    // Notifies on every outcome, a refused stream included, because a falling sorting count can
    // end a waiting next.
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
            // Checked under the lock, so a stream accepted after stop is released on leaving the
            // loop instead of being sorted.
            if (state->stopped) break;
            ++state->sorting;
        }
        // Each stream is sorted by its own detached task, so the loop goes straight back to
        // accepting.
        asio::co_spawn(executor, sort_one(state, std::move(*accepted), session, limit), asio::detached);
    }
    std::lock_guard lock(state->mutex);
    // Together with sorting reaching zero, this lets next give nullopt once the ready queue is
    // empty.
    state->accepting = false;
    state->waiters.notify_all();
}

}  // namespace

SessionStreams::SessionStreams(const asio::any_io_executor& executor, quic::Connection connection,
                               std::uint64_t session, std::chrono::milliseconds first_frame_limit)
    : state_(std::make_shared<State>()) {
    // The JoinHandle kept here is what stop aborts; the sort tasks are not tracked and finish on
    // their own.
    state_->accept_task = spawn(executor, accept_loop(state_, std::move(connection), session, first_frame_limit));
}

SessionStreams::~SessionStreams() { stop(); }

void SessionStreams::stop() {
    // A moved-from SessionStreams has no state, so stopping it, for example in its destructor,
    // does nothing.
    if (!state_) return;
    std::deque<StreamPair> dropped;  // released outside the lock
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped) return;
        state_->stopped = true;
        dropped.swap(state_->ready);
        state_->waiters.notify_all();
    }
    // Aborted outside the lock; sort tasks still running afterwards see stopped and drop their
    // stream.
    state_->accept_task.abort();
}

asio::awaitable<std::optional<StreamPair>> SessionStreams::next() {
    // A local copy of the shared state keeps it alive while this coroutine waits, even if the
    // SessionStreams is moved or destroyed meanwhile.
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
            // The generation is taken under the lock, so a notification between unlocking and
            // waiting still counts as a change and is not missed.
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

}  // namespace vask::common::session
