// Reading one UDP datagram from a non-blocking socket together with the time it arrived, as the kernel stamped it
// (SO_TIMESTAMPNS): the receive loop may leave datagrams unread for a while, and their acknowledgements are due
// within a time counted from their arrival, not from their reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

namespace vask::common::quic::detail {

// Asks the kernel to stamp every datagram the socket receives with its arrival time; false when it cannot (the
// datagrams then carry no stamp).
bool enable_arrival_stamps(int fd);

struct ReceivedDatagram {
    std::ptrdiff_t size = -1;  // bytes read, or -1 with `error` set
    int error = 0;             // errno of a failed read
    sockaddr_storage from{};
    socklen_t from_len = 0;
    ngtcp2_tstamp arrived = 0;  // on the connection's clock, at the latest the clock's now; 0: no stamp came with it
};

// The system's real-time clock and the connection's clock (now_ts) read together, once per read pass: a stamp's
// age on the one carries it over to the other.
struct ReadClock {
    timespec wall{};
    ngtcp2_tstamp now = 0;
    static ReadClock read();
};

// A datagram that came in after `clock` was read counts as arriving then.
ReceivedDatagram receive_datagram(int fd, std::uint8_t* buf, std::size_t len, const ReadClock& clock);

}  // namespace vask::common::quic::detail
