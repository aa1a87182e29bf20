// link: uxo_audio
// Feeds arbitrary bytes to the voice datagram parser (a parsed datagram must write back and parse to the same
// values, and its header split as the routing splits it) and, read as a script of inserts and pops, to the
// jitter buffer (never more than 100 slots, every pop in step with the playout clock).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "uxo/audio/datagram.h"
#include "uxo/audio/jitter.h"

using namespace uxo::audio;

namespace {

// The header as the routing reads it: within the input, and what the parser read when it took the datagram.
void check_header(const uint8_t* data, size_t size, const VoiceDatagram* parsed) {
    auto header = vask::common::voice::split_datagram({data, size});
    if (!header.ok()) {
        if (parsed != nullptr) std::abort();
        return;
    }
    if (header->media_ids.size() > kMaxMediaIds || header->elements < 2) std::abort();
    if (header->rest.data() < data || header->rest.data() + header->rest.size() != data + size) std::abort();
    if (parsed != nullptr && !std::equal(header->media_ids.begin(), header->media_ids.end(),
                                         parsed->media_ids.begin(), parsed->media_ids.end())) {
        std::abort();
    }
}

void check_datagram(const uint8_t* data, size_t size) {
    auto parsed = VoiceDatagram::parse({data, size});
    check_header(data, size, parsed.ok() ? &*parsed : nullptr);
    if (!parsed.ok()) {
        if (parsed.error().message.empty()) std::abort();
        return;
    }
    const VoiceDatagram& d = *parsed;
    // Parsed from a shared buffer, the payload is a view of it with the same bytes.
    const auto shared = vask::common::Bytes::copy_from(std::span<const uint8_t>(data, size));
    auto viewed = VoiceDatagram::parse(shared);
    if (!viewed.ok() || !(viewed->payload == d.payload)) std::abort();
    if (!d.payload.empty() && (viewed->payload.data() < shared.data() || viewed->payload.data() >= shared.end())) {
        std::abort();
    }
    if (d.media_ids.size() > kMaxMediaIds) std::abort();
    if (d.qos && d.qos->size() > kMaxQosEntries) std::abort();
    if (d.payload.size() > size) std::abort();

    std::vector<uint8_t> buf(size + 64);
    auto n = VoiceDatagram::write(buf, d.media_ids.span(), d.sequence_number, d.time_point, d.is_end_of_spurt,
                                  d.rtt_hint, d.qos ? &*d.qos : nullptr, d.payload.span());
    if (!n.ok()) std::abort();
    auto again = VoiceDatagram::parse({buf.data(), *n});
    if (!again.ok()) std::abort();
    const VoiceDatagram& e = *again;
    if (e.sequence_number != d.sequence_number || e.time_point != d.time_point ||
        e.is_end_of_spurt != d.is_end_of_spurt || e.rtt_hint != d.rtt_hint || !(e.payload == d.payload) ||
        e.media_ids.size() != d.media_ids.size()) {
        std::abort();
    }
    for (size_t i = 0; i < d.media_ids.size(); ++i) {
        if (e.media_ids[i] != d.media_ids[i]) std::abort();
    }
    if (d.qos.has_value() != e.qos.has_value()) std::abort();
    if (d.qos && std::memcmp(d.qos->data(), e.qos->data(), d.qos->size() * sizeof(double)) != 0) std::abort();
}

void check_jitter(const uint8_t* data, size_t size) {
    if (size < 2) return;
    JitterBuffer jb(data[0] % 8);
    uint32_t origin = static_cast<uint32_t>(data[1]) << 24;
    for (size_t i = 2; i + 6 <= size; i += 6) {
        const uint8_t* op = data + i;
        if (op[0] & 1) {
            int pops = 1 + (op[0] >> 1) % 16;
            for (int k = 0; k < pops; ++k) (void)jb.pop();  // throws if a slot is out of step
        } else {
            JitterPacket p;
            int16_t delta;
            std::memcpy(&delta, op + 1, 2);
            // Multiples of 900 ticks: half of them off the slot grid.
            p.time_point = origin + static_cast<uint32_t>(static_cast<int32_t>(delta) * 900);
            p.sequence_number = static_cast<uint32_t>(op[3]) << 8 | op[4];
            p.is_end_of_spurt = (op[0] & 2) != 0;
            p.full_rtt_hint = Duration{op[5] > 250 ? UINT64_MAX : static_cast<uint64_t>(op[5]) * 10, 0};
            jb.insert(std::move(p));
            if (op[0] & 4) origin += 1800;
        }
        if (jb.packets_buffered() > kJitterMaxSlots) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_datagram(data, size);
    check_jitter(data, size);
    return 0;
}
