// link: uxo_crypto_room uxo_crypto vask_common_protocol vask_common_rpc vask_common_msgpack vask_common
// What the room layer of the cipher adds on top of the encryption core, measured against the core's own calls
// in the same run: sealing and opening a whole voice datagram under the room lock (one allocation, the session
// id kept in front; opening the copies of a datagram naming two media ids once), rewriting an outgoing
// "SendMessage" frame (body decoded, message sealed, frame re-encoded) and passing a frame the cipher does not
// handle; and how long a password change holds the cipher's locks next to the key derivation that runs before
// it without any lock.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "uxo/crypto/room/cipher_state.h"
#include "uxo/crypto/room/cipher_transforms.h"
#include "vask/common/protocol/bodies.h"
#include "vask/common/protocol/msgpack.h"

using namespace uxo::crypto;
namespace proto = vask::common::protocol;
using vask::common::Bytes;

namespace {

constexpr std::size_t kDatagramLen = 160;
constexpr std::uint64_t kSender = 7;

// Session id 0, then kind 1, media ids [5, 6], a sequence number and the Opus payload as bin: 160 bytes.
std::vector<std::uint8_t> voice_datagram() {
    std::vector<std::uint8_t> d = {0x00, 0x94, 0x01, 0x92, 0x05, 0x06, 0xcd, 0x12, 0x34, 0xc4};
    const std::size_t payload = kDatagramLen - d.size() - 1;
    d.push_back(static_cast<std::uint8_t>(payload));
    for (std::size_t i = 0; i < payload; ++i) d.push_back(static_cast<std::uint8_t>(i * 31 + 7));
    if (d.size() != kDatagramLen) std::abort();
    return d;
}

MasterKey bench_key() {
    std::array<std::uint8_t, kKeyLen> raw{};
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i + 1);
    return master_key_from_bytes(raw);
}

template <class Body>
Bytes frame_of(const Body& body) {
    return std::move(proto::msgpack::encode_rpc(std::nullopt, body)).value();
}

struct Side {
    std::shared_ptr<CipherState> cipher = std::make_shared<CipherState>(bench_key());
    CipherTransforms transforms{cipher, 1};
    std::shared_ptr<RoomCrypto> crypto;
    Side() {
        if (!cipher->reserve_binding()) std::abort();
        crypto = std::move(cipher->bind_room(1)).value();
    }
};

// A receiver that knows the sender's salt.
struct Pair {
    Side sender, receiver;
    Pair() {
        auto published = sender.transforms.outgoing(*FrameView::decode(frame_of(proto::UpdatePeer{{1, 2, 3, 4}})));
        auto user_data = proto::msgpack::decode_request<proto::UpdatePeer>(published.frame())->body.user_data;
        proto::Peer peer;
        peer.id = kSender;
        peer.user_data = user_data;
        proto::RoomUpdated joined;
        joined.updates.push_back(proto::RoomUpdate{proto::RoomUpdate::PeerJoined{peer}});
        receiver.transforms.incoming(*FrameView::decode(frame_of(joined)));
        if (receiver.cipher->peer_status(kSender) != PeerStatus::Encrypted) std::abort();
    }
};

void Room_SealDatagram(benchmark::State& state) {
    Side side;
    const auto datagram = voice_datagram();
    for (auto _ : state) {
        auto sealed = side.crypto->seal_datagram(datagram);
        benchmark::DoNotOptimize(sealed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDatagramLen));
}

void Core_SealDatagram(benchmark::State& state) {
    auto encryptor = std::move(Encryptor::create(bench_key())).value();
    const auto datagram = voice_datagram();
    const std::span<const std::uint8_t> body(datagram.data() + 1, datagram.size() - 1);
    std::vector<std::uint8_t> out(datagram.size() + kDatagramOverhead);
    for (auto _ : state) {
        auto n = encryptor.encrypt_datagram(body, out);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDatagramLen));
}

// One datagram naming two media ids, handed on once per media id in one buffer (range(0) copies): opened once.
// Each round seals a fresh datagram with the timer paused, which adds the pause's own cost to both variants.
void Room_OpenDatagramCopies(benchmark::State& state) {
    Pair pair;
    const auto datagram = voice_datagram();
    const auto copies = state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        const Bytes sealed(std::move(pair.sender.crypto->seal_datagram(datagram)).value());
        state.ResumeTiming();
        for (std::int64_t c = 0; c < copies; ++c) {
            if (!pair.receiver.crypto->open_datagram(kSender, sealed)) std::abort();
        }
    }
}

void Room_TransformSendMessage(benchmark::State& state) {
    Side side;
    proto::SendMessage body;
    body.message.assign(100, 'm');
    const Bytes frame = frame_of(body);
    const FrameView view = *FrameView::decode(frame);
    for (auto _ : state) {
        auto out = side.transforms.outgoing(view);
        benchmark::DoNotOptimize(out);
    }
}

void Core_SealMessage(benchmark::State& state) {
    auto encryptor = std::move(Encryptor::create(bench_key())).value();
    const std::vector<std::uint8_t> message(100, 'm');
    std::vector<std::uint8_t> out(message.size() + kMessageOverhead);
    for (auto _ : state) {
        auto n = encryptor.encrypt_message(message, out);
        benchmark::DoNotOptimize(n);
    }
}

void Room_TransformUnhandled(benchmark::State& state) {
    Side side;
    const Bytes frame = vask::common::rpc::frame::encode_request(std::nullopt, "SetPeerPosition",
                                                                std::vector<std::uint8_t>{0x92, 0x00, 0x00});
    const FrameView view = *FrameView::decode(frame);
    for (auto _ : state) {
        auto out = side.transforms.incoming(view);
        benchmark::DoNotOptimize(out);
    }
}

void Password_Derive(benchmark::State& state) {
    const std::array<std::uint8_t, 12> password = {'c', 'o', 'r', 'r', 'e', 'c', 't', ' ', 'h', 'o', 'r', 's'};
    for (auto _ : state) {
        auto key = derive_password_key(std::span<const std::uint8_t>(password));
        benchmark::DoNotOptimize(key);
    }
}

// The part of a password change that holds the locks, on a bound cipher with `range(0)` peers in password
// mismatch whose stored user data opens under the new key (each costs a sender-key derivation).
void Password_InstallWithPeers(benchmark::State& state) {
    const auto peers = static_cast<std::uint64_t>(state.range(0));
    std::array<std::uint8_t, kKeyLen> other_raw{};
    other_raw.fill(0x55);
    const MasterKey other = master_key_from_bytes(other_raw);
    for (auto _ : state) {
        state.PauseTiming();
        Side side;
        side.cipher->set_master_key(other);
        auto sender = std::move(Encryptor::create(bench_key())).value();
        side.crypto->with_lock([&](RoomCrypto::State& s) {
            for (std::uint64_t p = 1; p <= peers; ++p) {
                std::vector<std::uint8_t> ud(4 + kUserDataOverhead);
                const std::uint8_t profile[4] = {1, 2, 3, 4};
                ud.resize(*sender.encrypt_user_data(profile, ud));
                (void)s.open_user_data(p, ud);
            }
        });
        state.ResumeTiming();
        side.cipher->set_master_key(bench_key());
    }
}

}  // namespace

BENCHMARK(Room_SealDatagram);
BENCHMARK(Core_SealDatagram);
BENCHMARK(Room_OpenDatagramCopies)->Arg(1)->Arg(2);
BENCHMARK(Room_TransformSendMessage);
BENCHMARK(Core_SealMessage);
BENCHMARK(Room_TransformUnhandled);
BENCHMARK(Password_Derive)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Password_InstallWithPeers)->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(20);

BENCHMARK_MAIN();
