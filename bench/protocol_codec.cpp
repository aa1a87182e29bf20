// link: vask_common_protocol vask_common_rpc vask_common
// Cost of the room protocol codec on the largest body a client meets regularly: a "RoomUpdated" body whose one
// update is Joined with a room of 100 peers, each with 64 bytes of user data, two media with properties and two
// tags (25.5 KB). Ours decodes it into the typed records (checking every field) and encodes it back; beside
// it, msgpack-c++ unpacks the same bytes into its generic object tree, and packs that tree again, which checks
// nothing and builds no typed value. Ours_BufferAndWalk is the generic part of our reading alone (the body checked
// and buffered, every value visited once), the closest match to msgpack-c++'s unpack.
#include <benchmark/benchmark.h>

#define MSGPACK_NO_BOOST
#include <msgpack.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vask/common/protocol/bodies.h"
#include "vask/common/protocol/buffered_value.h"

namespace protocol = vask::common::protocol;
using vask::common::BytesMut;

namespace {

protocol::RoomUpdated joined_room(std::size_t peers) {
    protocol::Room room;
    room.id = "room-7f3a9c";
    room.customer = "customer-42";
    room.user_data = BytesMut(48, 0x5a);
    for (std::size_t i = 0; i < peers; ++i) {
        protocol::Peer p;
        p.id = 1000000 + i * 7919;
        p.user_id = "user-" + std::to_string(i);
        p.user_data = BytesMut(64, static_cast<std::uint8_t>(i));
        for (std::uint16_t m = 0; m < 2; ++m) {
            protocol::DynamicValue::Object props;
            props["kind"] = protocol::DynamicValue(m == 0 ? "audio" : "screen-audio");
            props["codec"] = protocol::DynamicValue("opus");
            props["bitrate"] = protocol::DynamicValue(32000);
            auto& media = p.medias.emplace_back();
            media.id = static_cast<std::uint16_t>(i * 2 + m + 1);
            media.properties = protocol::DynamicValue(std::move(props));
            media.paused = m == 1;
        }
        p.tags = {"speaker", "team-" + std::to_string(i % 4)};
        room.peers.push_back(std::move(p));
    }
    protocol::RoomUpdated body;
    body.updates.push_back(protocol::RoomUpdate{protocol::RoomUpdate::Joined{std::move(room), {1, 2}, 1000000}});
    return body;
}

const BytesMut& body_bytes() {
    static const BytesMut bytes = [] {
        BytesMut out;
        joined_room(100).encode(out);
        // The bytes must decode and encode back to themselves, or the comparison below means nothing.
        auto decoded = protocol::RoomUpdated::decode(out);
        if (!decoded) std::abort();
        BytesMut again;
        decoded->encode(again);
        if (again != out) std::abort();
        return out;
    }();
    return bytes;
}

void Ours_Decode(benchmark::State& state) {
    const auto& bytes = body_bytes();
    for (auto _ : state) {
        auto decoded = protocol::RoomUpdated::decode(bytes);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void Ours_Encode(benchmark::State& state) {
    const auto& bytes = body_bytes();
    const auto decoded = *protocol::RoomUpdated::decode(bytes);
    BytesMut out;
    for (auto _ : state) {
        out.clear();
        decoded.encode(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void Ours_DecodeEncode(benchmark::State& state) {
    const auto& bytes = body_bytes();
    BytesMut out;
    for (auto _ : state) {
        auto decoded = protocol::RoomUpdated::decode(bytes);
        out.clear();
        decoded->encode(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// The generic part of our reading alone: the value checked and buffered, then every value visited once.
std::size_t walk(const protocol::BufferedValue& v) {
    std::size_t n = 1;
    using K = protocol::BufferedValue::Kind;
    if (v.kind() == K::Seq || v.kind() == K::Map) {
        for (auto c = v.items(); !c.done();) n += walk(c.next());
    }
    return n;
}

void Ours_BufferAndWalk(benchmark::State& state) {
    const auto& bytes = body_bytes();
    for (auto _ : state) {
        auto v = protocol::BufferedValue::decode(bytes);
        benchmark::DoNotOptimize(walk(*v));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void MsgpackCxx_Unpack(benchmark::State& state) {
    const auto& bytes = body_bytes();
    const auto* data = reinterpret_cast<const char*>(bytes.data());
    for (auto _ : state) {
        msgpack::object_handle handle = msgpack::unpack(data, bytes.size());
        benchmark::DoNotOptimize(handle.get().type);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void MsgpackCxx_UnpackPack(benchmark::State& state) {
    const auto& bytes = body_bytes();
    const auto* data = reinterpret_cast<const char*>(bytes.data());
    msgpack::sbuffer out;
    for (auto _ : state) {
        msgpack::object_handle handle = msgpack::unpack(data, bytes.size());
        out.clear();
        msgpack::pack(out, handle.get());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

}  // namespace

BENCHMARK(Ours_Decode);
BENCHMARK(Ours_BufferAndWalk);
BENCHMARK(MsgpackCxx_Unpack);
BENCHMARK(Ours_DecodeEncode);
BENCHMARK(MsgpackCxx_UnpackPack);
BENCHMARK(Ours_Encode);

BENCHMARK_MAIN();
