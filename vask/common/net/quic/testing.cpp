// The test hooks of the QUIC transport.
#include "vask/common/net/quic/testing.h"

#include "vask/common/net/quic/detail/core.h"

namespace vask::common::quic::test_hooks {

// Runs `read` on the connection's core while holding the core's mutex and returns what `read`
// returns. The getters below use it so they see the counters as the transport's own locked code
// leaves them.
template <class Read>
auto Access::locked(const Connection& connection, Read read) {
    auto& core = *connection.ref_->core;
    std::lock_guard lock(core.mu_);
    return read(core);
}

// Both rates are written under one lock, so they change together; 0 turns dropping off.
void Access::set_drop_every(const Connection& connection, std::uint32_t tx, std::uint32_t rx) {
    auto& core = *connection.ref_->core;
    std::lock_guard lock(core.mu_);
    core.drop_tx_every_ = tx;
    core.drop_rx_every_ = rx;
}

std::size_t Access::library_bytes(const Connection& connection) {
    // Reads `library_memory_` directly, without taking the core's lock.
    return connection.ref_->core->library_memory_.bytes();
}

HeldStreams Access::held_streams(const Connection& connection) {
    return locked(connection, [](const detail::ConnectionCore& core) {
        // `known` is the size of `streams_`, and the two queues hold the peer streams that have
        // not been accepted yet.
        return HeldStreams{core.streams_.size(), core.incoming_bi_.size(), core.incoming_uni_.size()};
    });
}

Wakeups Access::wakeups(const Connection& connection) {
    return locked(connection, [](const detail::ConnectionCore& core) {
        // A snapshot of each waiter's generation: comparing two snapshots shows which waiters were
        // notified in between.
        return Wakeups{core.state_wait_->generation(), core.open_wait_->generation(),
                       core.accept_bi_wait_->generation(), core.accept_uni_wait_->generation(),
                       core.datagram_wait_->generation()};
    });
}

std::size_t Access::queued_datagrams(const Connection& connection) {
    // The number of datagrams in the outgoing queue.
    return locked(connection, [](const detail::ConnectionCore& core) { return core.dgram_out_.size(); });
}

std::uint64_t Access::handshake_packets_sent_by_timer(const Connection& connection) {
    return locked(connection, [](const detail::ConnectionCore& core) { return core.handshake_timer_packets_; });
}

std::uint64_t Access::packets_sent_by_timer(const Connection& connection) {
    return locked(connection, [](const detail::ConnectionCore& core) { return core.timer_packets_; });
}

std::uint64_t Access::paced_stream_holds(const Connection& connection) {
    return locked(connection, [](const detail::ConnectionCore& core) { return core.paced_stream_holds_; });
}

std::uint64_t Access::stranded_flushes(const Connection& connection) {
    return locked(connection, [](const detail::ConnectionCore& core) { return core.stranded_flushes_; });
}

// Only stores the bound under the lock.
void Access::hold_after_next_send(const Connection& connection, std::chrono::milliseconds longest) {
    auto& core = *connection.ref_->core;
    std::lock_guard lock(core.mu_);
    core.send_hold_longest_ = longest;
}

std::uint64_t Access::send_holds_within_slack(const Connection& connection) {
    return locked(connection, [](const detail::ConnectionCore& core) { return core.send_holds_within_slack_; });
}

std::uint64_t Access::timer_wakeups(const Connection& connection) {
    return locked(connection, [](const detail::ConnectionCore& core) { return core.timer_wakeups_; });
}

std::uint64_t Access::brief_idle_timer_wakeups(const Connection& connection) {
    return locked(connection, [](const detail::ConnectionCore& core) { return core.brief_idle_timer_wakeups_; });
}

std::chrono::nanoseconds Access::longest_timer_lateness(const Connection& connection) {
    return locked(connection, [](const detail::ConnectionCore& core) {
        // Converted to nanoseconds whatever duration type the core stores.
        return std::chrono::duration_cast<std::chrono::nanoseconds>(core.timer_lateness_);
    });
}

std::uint64_t Access::read_passes(const Connection& connection) {
    return locked(connection, [](const detail::ConnectionCore& core) { return core.read_passes_; });
}

}  // namespace vask::common::quic::test_hooks
