// Reading a UDP datagram with its arrival time. The kernel's stamp is on the system's real-time clock: its age
// at the start of the read pass, measured on that clock, carries it over to the connection's steady clock.
#include "vask/common/net/quic/detail/udp_receive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <sys/uio.h>

#include "vask/common/net/quic/detail/core.h"

namespace vask::common::quic::detail {

bool enable_arrival_stamps(int fd) {
#ifdef SO_TIMESTAMPNS
    const int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
#else
    (void)fd;
    return false;
#endif
}

ReadClock ReadClock::read() {
    ReadClock clock;
    ::clock_gettime(CLOCK_REALTIME, &clock.wall);
    clock.now = now_ts();
    return clock;
}

ReceivedDatagram receive_datagram(int fd, std::uint8_t* buf, std::size_t len, const ReadClock& clock) {
    ReceivedDatagram r;
    iovec iov{buf, len};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_name = &r.from;
    msg.msg_namelen = sizeof r.from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(fd, &msg, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        r.error = errno;
        return r;
    }
    r.size = n;
    r.from_len = msg.msg_namelen;
#ifdef SO_TIMESTAMPNS
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS ||
            c->cmsg_len < CMSG_LEN(sizeof(timespec))) {
            continue;
        }
        timespec stamp;
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        const std::int64_t age = (static_cast<std::int64_t>(clock.wall.tv_sec) - stamp.tv_sec) * 1000000000 +
                                 (static_cast<std::int64_t>(clock.wall.tv_nsec) - stamp.tv_nsec);
        // A datagram that came after the clock was read, or a real-time clock set back meanwhile, makes the age
        // negative: the datagram counts as arriving at the clock's reading. One set forward makes it too old, and
        // its acknowledgement merely leaves sooner.
        r.arrived =
            age <= 0 ? clock.now : clock.now - std::min<ngtcp2_tstamp>(clock.now, static_cast<ngtcp2_tstamp>(age));
    }
#endif
    return r;
}

}  // namespace vask::common::quic::detail
