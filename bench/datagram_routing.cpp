// link: vask_client_lib
// Routing of incoming voice datagrams, the work the datagram task does for each one (header, media-source
// look-up, one event per registered media id sharing the buffer, the sink's call), next to a plain loop that only
// parses the same headers, in the same run: one room, 1 and 4 media ids per datagram. Reports datagrams per second
// of each and their ratio.
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "vask/client_lib/connection/datagrams.h"
#include "vask/client_lib/connection/shared.h"
#include "vask/client_lib/downstream.h"
#include "vask/client_lib/room/detached.h"
#include "vask/client_lib/room_handle.h"

using namespace vask::client_lib;
using vask::common::Bytes;
using vask::common::BytesMut;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDatagrams = 4096;  // distinct datagrams, cycled
constexpr int kRounds = 500;

// A voice datagram as the encoder writes it: session 0, [kind, [ids], sequence, timestamp, flags, payload].
Bytes datagram(const std::vector<std::uint16_t>& ids, std::uint32_t sequence) {
    BytesMut out{0x00, 0x96, 0x01, static_cast<std::uint8_t>(0x90 | ids.size())};
    for (auto id : ids) {
        out.push_back(0xcd);
        out.push_back(static_cast<std::uint8_t>(id >> 8));
        out.push_back(static_cast<std::uint8_t>(id));
    }
    out.push_back(0xce);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(sequence >> s));
    out.insert(out.end(), {0xce, 0, 0, 0x07, 0x08, 0x00, 0xc4, 120});
    out.resize(out.size() + 120, 0x5a);
    return Bytes(std::move(out));
}

// The baseline: the same header read by hand, nothing else (the ids are summed so the work is kept).
std::uint64_t plain_parse(const Bytes& d) {
    const std::uint8_t* p = d.data();
    if (p[0] != 0x00 || (p[1] & 0xf0) != 0x90 || p[2] > 0x7f) return 0;
    const std::size_t n = p[3] & 0x0f;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += (std::uint64_t{p[5 + 3 * i]} << 8) | p[6 + 3 * i];
    return sum;
}

struct Result {
    double routed_per_s = 0;
    double header_per_s = 0;  // the voice codec's header split alone
    double parsed_per_s = 0;
};

Result run(std::size_t ids_per_datagram) {
    ConnectionShared shared({"https://bench/", "bench", std::nullopt}, {}, {});
    auto room = vask::client_lib::room::make_detached(1);
    std::vector<std::uint16_t> ids;
    for (std::size_t i = 0; i < ids_per_datagram; ++i) {
        ids.push_back(static_cast<std::uint16_t>(100 + i));
        shared.media_sources.insert(ids.back(), MediaSource{room.downgrade(), 7});
    }
    std::vector<Bytes> datagrams;
    for (int i = 0; i < kDatagrams; ++i) datagrams.push_back(datagram(ids, static_cast<std::uint32_t>(i)));

    std::uint64_t delivered = 0, bytes = 0;
    DownstreamSink sink([&](DownstreamEvent&& e) {
        const auto& d = std::get<DownstreamEvent::Datagram>(e.value);
        ++delivered;
        bytes += d.data.size();
    });

    Result r;
    auto t0 = Clock::now();
    for (int round = 0; round < kRounds; ++round) {
        for (const auto& d : datagrams) downstream::route_datagram(sink, shared, d);
    }
    double routed = std::chrono::duration<double>(Clock::now() - t0).count();
    r.routed_per_s = kDatagrams * double(kRounds) / routed;

    std::uint64_t sum = 0;
    t0 = Clock::now();
    for (int round = 0; round < kRounds; ++round) {
        for (const auto& d : datagrams) sum += downstream::parse_datagram_header(d.span())->size();
    }
    r.header_per_s = kDatagrams * double(kRounds) / std::chrono::duration<double>(Clock::now() - t0).count();

    t0 = Clock::now();
    for (int round = 0; round < kRounds; ++round) {
        for (const auto& d : datagrams) sum += plain_parse(d);
    }
    double parsed = std::chrono::duration<double>(Clock::now() - t0).count();
    r.parsed_per_s = kDatagrams * double(kRounds) / parsed;

    if (delivered != std::uint64_t(kDatagrams) * kRounds * ids_per_datagram || sum == 0 || bytes == 0) {
        std::fprintf(stderr, "unexpected outcome: %llu deliveries\n", static_cast<unsigned long long>(delivered));
    }
    return r;
}

}  // namespace

int main() {
    std::printf("%d datagrams of about 150 bytes, %d rounds, one room\n", kDatagrams, kRounds);
    for (std::size_t n : {1u, 4u}) {
        auto r = run(n);
        std::printf("%zu media id%s: routed %6.2f M/s (%5.1f ns)  header split alone %6.1f M/s  "
                    "plain header parse %6.1f M/s  -> routing costs %.0fx the plain parse\n",
                    n, n == 1 ? " " : "s", r.routed_per_s / 1e6, 1e9 / r.routed_per_s, r.header_per_s / 1e6,
                    r.parsed_per_s / 1e6, r.parsed_per_s / r.routed_per_s);
    }
    return 0;
}
