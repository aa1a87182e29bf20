// Benchmark entry point (reached through ctypes): the receive path of voice datagrams, from the routing of a
// sealed datagram through its opening and the room's queue to the Python stream, without the network.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kavo_voice/binding/internal_failure.h"
#include "kavo_voice/rooms/datagram_stream.h"
#include "kavo_voice/routing/room_registry.h"
#include "uxo/audio/datagram.h"
#include "uxo/crypto/room/cipher_transforms.h"
#include "vask/common/protocol/bodies.h"
#include "vask/common/protocol/msgpack.h"


namespace {

struct ReceiveBench {
    std::shared_ptr<kavo_voice::routing::RoomRegistry> registry = std::make_shared<kavo_voice::routing::RoomRegistry>();
    std::shared_ptr<kavo_voice::routing::DatagramInbox> inbox;
    std::vector<vask::common::Bytes> sealed;
};

std::mutex bench_mutex;
std::map<long, std::shared_ptr<ReceiveBench>> benches;
long next_bench = 1;

}  // namespace

// (handle, datagram stream, size of one sealed datagram): `count` voice datagrams with `payload` bytes of Opus
// each, sealed by the sending room and waiting to be routed to the receiving room, whose stream is returned.
extern "C" __attribute__((visibility("default"))) PyObject* kavo_voice_bench_receive_setup(long count, long payload) {
    namespace proto = vask::common::protocol;
    using uxo::crypto::CipherState;
    std::array<std::uint8_t, 32> raw{};
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 7 + 1);
    auto key = uxo::crypto::master_key_from_bytes(raw);
    auto sender = std::make_shared<CipherState>(key);
    auto receiver = std::make_shared<CipherState>(key);
    (void)sender->reserve_binding();
    (void)receiver->reserve_binding();
    auto sender_crypto = sender->bind_room(1);
    auto receiver_crypto = receiver->bind_room(2);
    if (!sender_crypto || !receiver_crypto) return kavo_voice::binding::raise_internal_failure("binding failed");
    // The receiver learns the sender's key from its user data, as from a peer that joins.
    uxo::crypto::CipherTransforms sending(sender, 1), receiving(receiver, 2);
    auto update = proto::msgpack::encode_rpc(std::nullopt, proto::UpdatePeer{vask::common::BytesMut{1, 2, 3}});
    auto published = sending.outgoing(*uxo::crypto::FrameView::decode(*update));
    auto body = proto::msgpack::decode_request<proto::UpdatePeer>(published.frame());
    proto::Peer peer;
    peer.id = 1;
    peer.user_data = body->body.user_data;
    proto::RoomUpdated joined;
    joined.updates.push_back(proto::RoomUpdate{proto::RoomUpdate::PeerJoined{peer}});
    auto joined_frame = proto::msgpack::encode_rpc(std::nullopt, joined);
    (void)receiving.incoming(*uxo::crypto::FrameView::decode(*joined_frame));

    auto bench = std::make_shared<ReceiveBench>();
    std::vector<std::uint8_t> opus(static_cast<std::size_t>(payload), 0x5A);
    std::vector<std::uint8_t> buffer(1500);
    for (long i = 0; i < count; ++i) {
        const std::uint16_t media = 7;
        auto written = uxo::audio::VoiceDatagram::write(buffer, std::span<const std::uint16_t>(&media, 1),
                                                        static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i * 1800),
                                                        false, std::nullopt, nullptr, opus);
        if (!written) return kavo_voice::binding::raise_internal_failure("datagram too large");
        auto sealed = (*sender_crypto)->seal_datagram(std::span<const std::uint8_t>(buffer.data(), *written));
        if (!sealed) return kavo_voice::binding::raise_internal_failure("sealing failed");
        bench->sealed.emplace_back(std::move(*sealed));
    }
    auto [datagram_sender, datagrams] = kavo_voice::routing::make_datagram_inbox();
    kavo_voice::routing::RoomRegistry::Entry entry;
    entry.datagrams = std::move(datagram_sender);
    entry.crypto = *receiver_crypto;
    bench->registry->register_room(2, std::move(entry));
    bench->inbox = datagrams;
    PyObject* stream = kavo_voice::make_datagram_stream(datagrams);
    if (stream == nullptr) return nullptr;
    std::lock_guard lock(bench_mutex);
    long handle = next_bench++;
    const std::size_t size = bench->sealed.empty() ? 0 : bench->sealed.front().size();
    benches.emplace(handle, std::move(bench));
    return Py_BuildValue("(lNn)", handle, stream, static_cast<Py_ssize_t>(size));
}

// Routes every prepared datagram from a thread of its own, keeping the room's queue below its bound (a reader
// slower than the feed would otherwise see the oldest dropped). The room is unregistered after the last (the
// stream then ends).
extern "C" __attribute__((visibility("default"))) int kavo_voice_bench_receive_start(long handle) {
    std::shared_ptr<ReceiveBench> bench;
    {
        std::lock_guard lock(bench_mutex);
        auto it = benches.find(handle);
        if (it == benches.end()) return -1;
        bench = it->second;
        benches.erase(it);
    }
    std::thread([bench] {
        for (const auto& datagram : bench->sealed) {
            while (bench->inbox->size() >= kavo_voice::routing::kDatagramsPerMedia - 10) std::this_thread::yield();
            // As the connection's datagram task does: the header split once, carried to the decryption.
            auto header = vask::common::voice::split_datagram(datagram.span());
            bench->registry->route_datagram(2, 7, 1, datagram, header ? &*header : nullptr);
        }
        bench->registry->unregister(2);
    }).detach();
    return 0;
}

// Routes the prepared datagrams from a thread of their own at a steady pace, as `peers` peers sending one every
// 20 ms each, their sends spread evenly over the 20 ms; the room is unregistered after the last.
extern "C" __attribute__((visibility("default"))) int kavo_voice_bench_receive_start_paced(long handle, long peers) {
    std::shared_ptr<ReceiveBench> bench;
    {
        std::lock_guard lock(bench_mutex);
        auto it = benches.find(handle);
        if (it == benches.end() || peers <= 0) return -1;
        bench = it->second;
        benches.erase(it);
    }
    std::thread([bench, peers] {
        const auto step = std::chrono::microseconds(20000) / peers;
        const auto start = std::chrono::steady_clock::now();
        std::size_t i = 0;
        for (const auto& datagram : bench->sealed) {
            std::this_thread::sleep_until(start + step * static_cast<long>(i++));
            auto header = vask::common::voice::split_datagram(datagram.span());
            bench->registry->route_datagram(2, static_cast<std::uint16_t>(7 + i % peers), 1, datagram,
                                            header ? &*header : nullptr);
        }
        bench->registry->unregister(2);
    }).detach();
    return 0;
}
