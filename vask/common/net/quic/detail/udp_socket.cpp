/*
 * Moves the connection's UDP socket out of the reactor and back. quiet_down releases the
 * descriptor from the asio socket into quiet_fd_, and attend assigns it back with the protocol
 * recorded at construction. The destructor closes a descriptor that is still held quiet.
 */
#include "vask/common/net/quic/detail/udp_socket.h"

#include <unistd.h>

namespace vask::common::quic::detail {

namespace {

asio::ip::udp protocol_of(const asio::ip::udp::socket& socket) {
    std::error_code ec;
    const auto local = socket.local_endpoint(ec);
    // If the local endpoint cannot be read, IPv4 is assumed; a released socket could not report
    // it, which is why the protocol is recorded up front.
    return !ec && local.address().is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4();
}

}  // namespace

// protocol_of reads socket_ after the move into it; this works because socket_ is declared before
// protocol_.
UdpSocket::UdpSocket(asio::ip::udp::socket socket) : socket_(std::move(socket)), protocol_(protocol_of(socket_)) {}

UdpSocket::~UdpSocket() {
    if (quiet_fd_ >= 0) ::close(quiet_fd_);
}

bool UdpSocket::quiet_down() {
    if (quiet_fd_ >= 0) return true;
    if (!socket_.is_open()) return false;
    std::error_code ec;
    const int fd = socket_.release(ec);
    if (ec || fd < 0) return false;
    quiet_fd_ = fd;
    return true;
}

bool UdpSocket::attend(std::error_code& ec) {
    ec.clear();
    if (quiet_fd_ < 0) return true;
    socket_.assign(protocol_, quiet_fd_, ec);
    if (ec) return false;
    quiet_fd_ = -1;
    return true;
}

}  // namespace vask::common::quic::detail
