// Entry points that the test suite reaches through ctypes (the module's namespace stays as it is): the RPC value
// conversions without a room, and room streams over queues of their own that other threads feed.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>

#include "kavo_voice/rooms/connection_stats.h"
#include "kavo_voice/rooms/pool.h"
#include "kavo_voice/rooms/room.h"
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

// ---------------------------------------------------------------------------------------------------------
// Room streams over queues of their own, fed from other threads as the pool thread feeds a room's queues.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include "kavo_voice/rooms/datagram_stream.h"
#include "kavo_voice/rooms/rpc_stream.h"

namespace {

using kavo_voice::routing::DatagramInbox;
using kavo_voice::routing::RpcInbox;
using Clock = std::chrono::steady_clock;

struct TestQueue {
    std::variant<DatagramInbox::Sender, RpcInbox::Sender> sender;
    std::shared_ptr<DatagramInbox> datagrams;
    std::shared_ptr<RpcInbox> rpcs;
};

// One feeding thread sends every scheduled item at its time, items due at the same time in the order given.
struct Feeder {
    std::mutex mutex;
    std::condition_variable wake;
    std::multimap<Clock::time_point, std::pair<std::variant<DatagramInbox::Sender, RpcInbox::Sender>, vask::common::Bytes>> due;
};

Feeder& feeder() {
    static Feeder* the_feeder = [] {
        auto* f = new Feeder();
        std::thread([f] {
            std::unique_lock lock(f->mutex);
            for (;;) {
                if (f->due.empty()) {
                    f->wake.wait(lock);
                    continue;
                }
                auto first = f->due.begin();
                if (first->first > Clock::now()) {
                    f->wake.wait_until(lock, first->first);
                    continue;
                }
                auto item = std::move(first->second);
                f->due.erase(first);
                lock.unlock();
                if (auto* d = std::get_if<DatagramInbox::Sender>(&item.first)) {
                    d->send(kavo_voice::routing::DatagramRecord{item.second, 1, 7, 2});
                } else {
                    std::get<RpcInbox::Sender>(item.first).send(item.second);
                }
                item = {};
                lock.lock();
            }
        }).detach();
        return f;
    }();
    return *the_feeder;
}

std::mutex test_queues_mutex;
std::map<long, TestQueue> test_queues;
long next_test_queue = 1;

}  // namespace

// (handle, stream) over a new queue: datagrams when `datagrams` is set, else RPC frames.
extern "C" __attribute__((visibility("default"))) PyObject* kavo_voice_test_stream(int datagrams) {
    TestQueue queue;
    PyObject* stream = nullptr;
    if (datagrams) {
        auto [sender, inbox] = kavo_voice::routing::make_datagram_inbox();
        queue.sender = std::move(sender);
        queue.datagrams = inbox;
        stream = kavo_voice::make_datagram_stream(inbox);
    } else {
        auto [sender, inbox] = kavo_voice::routing::make_rpc_inbox();
        queue.sender = std::move(sender);
        queue.rpcs = inbox;
        stream = kavo_voice::make_rpc_stream(inbox);
    }
    if (stream == nullptr) return nullptr;
    std::lock_guard lock(test_queues_mutex);
    long handle = next_test_queue++;
    test_queues.emplace(handle, std::move(queue));
    return Py_BuildValue("(lN)", handle, stream);
}

// Queues the bytes from the feeding thread `delay_us` microseconds from now (as a datagram of peer 7 on media
// id 2, or as a frame).
extern "C" __attribute__((visibility("default"))) int kavo_voice_test_feed(long handle, PyObject* data, long delay_us) {
    if (!PyBytes_Check(data)) return -1;
    auto bytes = vask::common::Bytes::copy_from(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data)), static_cast<std::size_t>(PyBytes_GET_SIZE(data))));
    std::variant<DatagramInbox::Sender, RpcInbox::Sender> sender;
    {
        std::lock_guard lock(test_queues_mutex);
        auto it = test_queues.find(handle);
        if (it == test_queues.end()) return -1;
        sender = it->second.sender;
    }
    Feeder& f = feeder();
    {
        std::lock_guard lock(f.mutex);
        f.due.emplace(Clock::now() + std::chrono::microseconds(delay_us), std::make_pair(std::move(sender), bytes));
    }
    f.wake.notify_one();
    return 0;
}

// Items waiting in the queue.
extern "C" __attribute__((visibility("default"))) long kavo_voice_test_queued(long handle) {
    std::lock_guard lock(test_queues_mutex);
    auto it = test_queues.find(handle);
    if (it == test_queues.end()) return -1;
    return static_cast<long>(it->second.datagrams ? it->second.datagrams->size() : it->second.rpcs->size());
}

// Drops the queue's sender: the stream ends once the queue is read (and every feed still due has been sent).
extern "C" __attribute__((visibility("default"))) void kavo_voice_test_end(long handle) {
    std::lock_guard lock(test_queues_mutex);
    test_queues.erase(handle);
}

// Stops a KavoConnectionPool's thread as if it had been lost, the pool object staying in its slot.
extern "C" __attribute__((visibility("default"))) int kavo_voice_test_lose_pool_thread(PyObject* pool) {
    return kavo_voice::stop_pool_thread_for_test(pool) ? 0 : -1;
}

// ---------------------------------------------------------------------------------------------------------
// Rooms against the local test servers.

#include "uxo/crypto/room/room_crypto.h"
#include "vask/client_lib/connect/gateway.h"
#include "vask/common/net/http/http.h"

// The gateway request trusts the CA certificates of this PEM file (the test gateway's own CA) from now on.
extern "C" __attribute__((visibility("default"))) int kavo_voice_test_trust_gateway_ca(const char* ca_file) {
    vask::common::http::HttpClientOptions options;
    options.ca_file = std::string(ca_file);
    return vask::common::http::build_client(options, std::string(vask::client_lib::gateway::user_agent)).ok() ? 0 : -1;
}

namespace uxo::crypto {
// Reaches the rotation limits of a room's crypto record (its own tests use the same door).
struct RoomCryptoTestAccess {
    static void set_rotation_limits(RoomCrypto& room, std::uint64_t items, std::uint64_t bytes) {
        room.with_lock([&](RoomCrypto::State& s) {
            s.rotation_items_ = items;
            s.rotation_bytes_ = bytes;
        });
    }
};
}  // namespace uxo::crypto

// Asks for a key rotation of the room's own sending after `items` sealed items (instead of a million).
extern "C" __attribute__((visibility("default"))) int kavo_voice_test_rotation_limit(PyObject* room, unsigned long long items) {
    auto crypto = kavo_voice::room_crypto_for_test(room);
    if (!crypto) return -1;
    uxo::crypto::RoomCryptoTestAccess::set_rotation_limits(*crypto, items, std::uint64_t{1} << 31);
    return 0;
}
