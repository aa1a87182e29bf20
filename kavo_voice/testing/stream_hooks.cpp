// Test entry points (reached through ctypes): room streams over queues of their own, fed from another thread as
// the pool thread feeds a room's queues.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <span>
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

// (handle, stream) over a new queue: datagrams when `datagrams` is 1, else RPC frames (bounded at 1000 bytes when
// it is 2).
extern "C" __attribute__((visibility("default"))) PyObject* kavo_voice_test_stream(int datagrams) {
    TestQueue queue;
    PyObject* stream = nullptr;
    if (datagrams == 1) {
        auto [sender, inbox] = kavo_voice::routing::make_datagram_inbox();
        queue.sender = std::move(sender);
        queue.datagrams = inbox;
        stream = kavo_voice::make_datagram_stream(inbox);
    } else {
        auto [sender, inbox] = datagrams == 2 ? kavo_voice::routing::make_rpc_inbox(1000)
                                              : kavo_voice::routing::make_rpc_inbox();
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

// Items the queue's bound dropped.
extern "C" __attribute__((visibility("default"))) long kavo_voice_test_dropped(long handle) {
    std::lock_guard lock(test_queues_mutex);
    auto it = test_queues.find(handle);
    if (it == test_queues.end()) return -1;
    return static_cast<long>(it->second.datagrams ? it->second.datagrams->dropped() : it->second.rpcs->dropped());
}

// The byte bound of the RPC queues of rooms joined from now on; 0 restores the default.
extern "C" __attribute__((visibility("default"))) void kavo_voice_test_set_rpc_byte_limit(long bytes) {
    kavo_voice::routing::rpc_bytes_per_room() =
        bytes > 0 ? static_cast<std::size_t>(bytes) : kavo_voice::routing::kRpcBytesPerRoom;
}
