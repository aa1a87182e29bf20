// The state of one QUIC stream as the transport keeps it: received chunks not yet read, sent chunks not yet
// acknowledged (ngtcp2 retransmits from them), and the bookkeeping of the credit the peer gets back: bytes of
// flow-control window as the application consumes them, and for a stream the peer opened, its stream count once
// the stream is over and the application has taken it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>

#include <ngtcp2/ngtcp2.h>

#include "vask/common/bytes.h"
#include "vask/common/net/quic/detail/wait_point.h"

namespace vask::common::quic::detail {

struct StreamState {
    StreamState(std::int64_t stream_id, bool opened_locally, bool bidi, std::shared_ptr<WaitPoint> wait_point);

    std::int64_t id = 0;
    bool local = false;  // opened by us
    bool has_send = false;
    bool has_recv = false;
    std::shared_ptr<WaitPoint> wait;  // on the connection's lock

    // --- receive side
    std::deque<Bytes> recv_chunks;
    bool recv_fin = false;                    // all data has arrived (FIN seen)
    std::optional<std::uint64_t> recv_reset;  // peer reset the stream
    bool recv_stopped = false;                // we stopped it
    bool recv_eof_read = false;               // the application has seen the end

    // Takes up to `max` bytes from the front of the received chunks (nullopt: nothing buffered).
    std::optional<Bytes> take_received(std::size_t max);
    // Drops everything buffered; gives the number of bytes dropped.
    std::uint64_t discard_received();

    // --- send side. `send_buf` holds every chunk not yet fully acknowledged; ngtcp2 retransmits from it.
    std::deque<Bytes> send_buf;
    std::uint64_t send_buf_offset = 0;  // stream offset of send_buf.front()
    std::uint64_t sent_offset = 0;      // bytes handed to ngtcp2
    std::uint64_t total_offset = 0;     // bytes queued
    bool fin_requested = false;
    bool fin_sent = false;
    bool send_reset = false;                    // we reset it
    std::optional<std::uint64_t> stop_sending;  // peer asked us to stop
    bool blocked = false;                       // flow-control blocked

    void queue_send(Bytes data);
    // Releases the chunks that lie wholly below `acked_end` (the peer acknowledged every byte before it).
    void release_acked(std::uint64_t acked_end);
    // Points `iov` at the unsent bytes (from sent_offset on); gives how many entries were filled, and whether they
    // reach the end of the queued data (so FIN may go with them).
    std::size_t gather_unsent(std::span<ngtcp2_vec> iov, bool& reaches_end) const;
    // ngtcp2 took `n` more bytes (and the FIN, when it was asked for and every byte is out).
    void mark_written(std::uint64_t n, bool with_fin);

    bool send_done() const { return send_reset || stop_sending.has_value() || (fin_requested && closed); }
    std::uint64_t unsent() const { return total_offset - sent_offset; }
    bool wants_send() const {
        return has_send && !send_reset && !stop_sending && !blocked && (unsent() > 0 || (fin_requested && !fin_sent));
    }

    // --- life in the transport
    bool closed = false;    // the transport is done with it (ngtcp2 closed it, or a peer unidirectional stream's
                            // end or reset arrived: ngtcp2 0.12 never closes those)
    bool accepted = false;  // a peer stream the application has taken (accept_bi / accept_uni)
    bool credited = false;  // a peer stream whose stream count went back to the peer

    // A peer stream gives its stream count back once the transport is done with it and the application has taken
    // it: until then it holds one of the peer's concurrent streams.
    bool stream_credit_due() const { return !local && closed && accepted && !credited; }
};

}  // namespace vask::common::quic::detail
