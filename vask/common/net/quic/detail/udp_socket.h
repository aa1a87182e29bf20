// The connection's UDP socket, which can be kept from waking the connection's thread.
//
// The reactor watches every socket it knows for readability, edge-triggered, whether or not anything waits on it:
// each datagram that arrives wakes the thread that runs the reactor. While the receive loop reads on a schedule of
// its own (a read pause under a steady flow, io.cpp) those wake-ups find nothing to do, one per datagram. `quiet`
// takes the socket out of the reactor for that time, `attend` puts it back before anything waits on it again;
// datagrams that arrived meanwhile stay queued in the kernel, and a socket put back with some waiting is ready at
// once.
//
// Reads and sends go to `native()` directly, in either state. Executor thread only, like the rest of the core.
#pragma once

#include <system_error>
#include <utility>

#include <asio/ip/udp.hpp>

namespace vask::common::quic::detail {

class UdpSocket {
public:
    explicit UdpSocket(asio::ip::udp::socket socket);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    int native() { return quiet_fd_ >= 0 ? quiet_fd_ : socket_.native_handle(); }
    bool quiet() const { return quiet_fd_ >= 0; }

    // Stops the reactor's wake-ups for this socket. Nothing may wait on it (its pending waits would end as
    // cancelled); false, and nothing changes, when that fails.
    bool quiet_down();
    // Back in the reactor, ready to be waited on; false (still quiet) when the reactor refused it.
    bool attend(std::error_code& ec);

    // Waits for the socket to be readable or writable; it must be attended (see `attend`).
    template <class Token>
    auto async_wait(asio::socket_base::wait_type type, Token&& token) {
        return socket_.async_wait(type, std::forward<Token>(token));
    }

    void cancel() {
        std::error_code ec;
        socket_.cancel(ec);
    }

    asio::ip::udp::endpoint local_endpoint(std::error_code& ec) const { return socket_.local_endpoint(ec); }
    void non_blocking(bool on, std::error_code& ec) { socket_.non_blocking(on, ec); }

private:
    asio::ip::udp::socket socket_;
    asio::ip::udp protocol_;
    int quiet_fd_ = -1;  // the socket, held outside the reactor while quiet
};

}  // namespace vask::common::quic::detail
