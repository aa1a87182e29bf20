// Test entry points (reached through ctypes; the module's namespace stays as it is): the RPC value conversions
// and the connection statistics, without a room.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <span>

#include "kavo_voice/rooms/connection_stats.h"
#include "kavo_voice/rooms/rpc_value.h"

// bytes -> Python value, with the errors of a received frame.
extern "C" __attribute__((visibility("default"))) PyObject* kavo_voice_test_rpc_to_python(PyObject* frame) {
    if (!PyBytes_Check(frame)) {
        PyErr_SetString(PyExc_TypeError, "bytes expected");
        return nullptr;
    }
    auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(frame));
    return kavo_voice::rpc_to_python(std::span<const std::uint8_t>(data, static_cast<std::size_t>(PyBytes_GET_SIZE(frame))));
}

// A KavoConnectionStats of the given path figures (round-trip time in nanoseconds).
extern "C" __attribute__((visibility("default"))) PyObject* kavo_voice_test_connection_stats(
    unsigned long long rtt_ns, unsigned long long sent_packets, unsigned long long lost_packets,
    unsigned long long cwnd) {
    vask::common::quic::ConnectionStats stats;
    stats.rtt = std::chrono::nanoseconds(rtt_ns);
    stats.sent_packets = sent_packets;
    stats.lost_packets = lost_packets;
    stats.cwnd = cwnd;
    stats.congestion_events = 2;
    stats.udp_tx_datagrams = 10;
    stats.udp_tx_bytes = 1000;
    stats.udp_rx_datagrams = 20;
    stats.udp_rx_bytes = 2000;
    return kavo_voice::make_connection_stats(stats);
}

// Python value -> bytes; `as_frame` also checks that the value is one RPC frame, as send_rpc does.
extern "C" __attribute__((visibility("default"))) PyObject* kavo_voice_test_python_to_rpc(PyObject* value, int as_frame) {
    vask::common::BytesMut out;
    bool ok = as_frame ? kavo_voice::python_to_rpc_frame(value, out) : kavo_voice::python_to_msgpack(value, out);
    if (!ok) return nullptr;
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()), static_cast<Py_ssize_t>(out.size()));
}
