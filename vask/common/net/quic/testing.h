// Hooks for tests of the QUIC transport and of the layers above it; production code never calls these. They
// lose packets on purpose and read counters that the public handles do not show.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "vask/common/net/quic/connection.h"

namespace vask::common::quic::test_hooks {

// What the transport holds for a connection's streams.
struct HeldStreams {
    std::size_t known = 0;         // streams ngtcp2 still reports on
    std::size_t unaccepted_bi = 0;  // peer streams waiting for accept_bi / accept_uni
    std::size_t unaccepted_uni = 0;
};

// How often each kind of waiter of the connection was woken so far.
struct Wakeups {
    std::uint64_t state = 0;  // handshake and end of the connection
    std::uint64_t open = 0;   // credit to open a stream
    std::uint64_t accept_bi = 0;
    std::uint64_t accept_uni = 0;
    std::uint64_t datagram = 0;
};

struct Access {
    // Drops every n-th UDP datagram the connection sends (tx) / receives (rx); 0 = none. Any thread.
    static void set_drop_every(const Connection& connection, std::uint32_t tx, std::uint32_t rx);
    // Bytes ngtcp2 holds for the connection.
    static std::size_t library_bytes(const Connection& connection);
    static HeldStreams held_streams(const Connection& connection);
    static Wakeups wakeups(const Connection& connection);
    // Datagrams waiting to be sent.
    static std::size_t queued_datagrams(const Connection& connection);
    // Packets that timer-driven flushes wrote before the handshake was confirmed (loss recovery; on a lossless
    // path none: every packet of the handshake goes out as soon as what it answers has arrived).
    static std::uint64_t handshake_packets_sent_by_timer(const Connection& connection);
    // Packets that timer-driven flushes wrote so far: delayed ACKs that nothing else of ours carried in time, loss
    // recovery. A wait of the timer that fires for a due expiry with nothing to send (pacing) writes none.
    static std::uint64_t packets_sent_by_timer(const Connection& connection);
    // Flushes that left stream data waiting although the congestion window had room: pacing held it back.
    static std::uint64_t paced_stream_holds(const Connection& connection);
    // Flushes that ended leaving data to send (a datagram, or stream data that flow control lets go) with room in
    // the congestion window, no flush to follow and the timer not due within a smoothed round trip: pacing never
    // holds a packet that long, so such data would wait for whatever packet happens to arrive next.
    static std::uint64_t stranded_flushes(const Connection& connection);
    // The next flush of the connection that writes a packet and leaves data to send keeps its thread from running,
    // right after its packets, until the library's next expiry is a millisecond or less away (at most `longest`):
    // as a thread that a loaded machine kept from running just then. Any thread.
    static void hold_after_next_send(const Connection& connection, std::chrono::milliseconds longest);
    // The holds so far that lasted until that expiry was that near.
    static std::uint64_t send_holds_within_slack(const Connection& connection);
    // Waits of the connection's timer that fired.
    static std::uint64_t timer_wakeups(const Connection& connection);
    // Those of them that had been set for a millisecond or less and sent nothing: a wake-up of the connection's
    // thread for nothing, as for the pacing after a packet, which the library would not have held back anyway.
    static std::uint64_t brief_idle_timer_wakeups(const Connection& connection);
    // The longest any of them fired after its time (the thread was kept from running).
    static std::chrono::nanoseconds longest_timer_lateness(const Connection& connection);
    // Passes of the receive loop that read one packet or more.
    static std::uint64_t read_passes(const Connection& connection);

private:
    // What `read` gives of the connection's core, read under its lock.
    template <class Read>
    static auto locked(const Connection& connection, Read read);
};

inline void set_drop_every(const Connection& c, std::uint32_t tx, std::uint32_t rx) {
    Access::set_drop_every(c, tx, rx);
}

}  // namespace vask::common::quic::test_hooks
