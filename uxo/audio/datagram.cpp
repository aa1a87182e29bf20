/*
 * Encodes and decodes voice datagrams on top of the shared voice header codec. write emits the
 * header, then the fixed fields, the optional time and QoS fields, and the payload. Both parse
 * overloads split off the header with the same rules and share parse_rest for the remaining
 * elements. They differ only in whether the payload is copied or kept as a slice of the caller's
 * buffer.
 */
#include "uxo/audio/datagram.h"

#include <limits>

#include "vask/common/msgpack/reader.h"
#include "vask/common/msgpack/writer.h"

namespace uxo::audio {

namespace {

namespace msgpack = vask::common::msgpack;
namespace voice = vask::common::voice;
using vask::common::Bytes;
using vask::common::Result;

constexpr const char* kWriteError = "error while writing multi-byte MessagePack value";

// floor(total milliseconds / 20), saturating.
std::uint64_t time_field_units(Duration d) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Both steps clamp at the maximum instead of wrapping. Example: 1.05 s is 1000 ms plus 50 ms,
    // so 1050 ms, and 1050 / 20 gives 52 units.
    std::uint64_t ms_from_secs = d.secs > max / 1000 ? max : d.secs * 1000;
    std::uint64_t ms_from_nanos = d.nanos / 1000000u;
    std::uint64_t total = ms_from_secs > max - ms_from_nanos ? max : ms_from_secs + ms_from_nanos;
    return total / 20;
}

// Wraps a fixed message into the DatagramError failure that the parse and write paths return.
vask::common::Err<DatagramError> error(const char* text) { return vask::common::fail(DatagramError{text}); }

// Reads the elements after the header; `payload` receives the Opus packet's bytes.
Result<VoiceDatagram, DatagramError> parse_rest(const voice::DatagramHeader& header,
                                                std::span<const std::uint8_t>& payload) {
    // header.rest starts at the sequence number, right after the kind and media ids that
    // split_datagram already checked.
    msgpack::Reader r(header.rest);
    auto read_error = [&r] { return vask::common::fail(voice::read_error(r.fault())); };
    VoiceDatagram d;
    d.media_ids = header.media_ids;
    std::uint64_t seq, tp, flags;
    // The sequence number and time point are refused above 32 bits, so the casts below never
    // truncate. A failed read reports the reader's own fault.
    if (!r.read_uint(0xFFFFFFFFu, seq)) return read_error();
    if (!r.read_uint(0xFFFFFFFFu, tp)) return read_error();
    if (!r.read_uint(std::numeric_limits<std::uint64_t>::max(), flags)) return read_error();
    d.sequence_number = static_cast<std::uint32_t>(seq);
    d.time_point = static_cast<std::uint32_t>(tp);
    d.is_end_of_spurt = (flags & kFlagEndOfSpurt) != 0;
    const bool has_time = (flags & kFlagHasTime) != 0;
    const bool has_qos = (flags & kFlagHasQos) != 0;
    // The element count is checked once flags is known: 6 plus one per optional field the flags
    // announce. Flags with both the time and QoS bits need 8 elements, and any other count is
    // refused before the optional fields are read.
    if (header.elements != 6u + (has_time ? 1u : 0u) + (has_qos ? 1u : 0u)) return error("invalid datagram length");

    if (has_time) {
        std::uint64_t units;
        if (!r.read_uint(0xFFFFFFFFu, units)) return read_error();
        // Turns 20 ms units back into a Duration: 52 units gives 1 s plus 2 × 20 ms, which is 1.04
        // s. A 1.05 s hint written by write therefore comes back rounded down to a 20 ms multiple.
        d.rtt_hint = Duration{units / 50, static_cast<std::uint32_t>((units % 50) * 20000000u)};
    }
    if (has_qos) {
        std::uint64_t count;
        if (!r.read_array_header(count)) return read_error();
        // The limit is checked before reserve, so a hostile count cannot force a large allocation.
        if (count > kMaxQosEntries) return error("too many qos entries");
        std::vector<double> qos;
        qos.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t i = 0; i < count; ++i) {
            double v;
            if (!r.read_f64(v)) return read_error();
            qos.push_back(v);
        }
        d.qos = std::move(qos);
    }
    // payload is only a view into header.rest. Each public parse overload then decides whether to
    // copy it or slice the original buffer.
    if (!r.read_bin(payload)) return read_error();
    // Any bytes after the payload make the whole datagram invalid.
    if (r.remaining() != 0) return error("trailing bytes");
    return d;
}

constexpr voice::HeaderRules kVoiceRules{6, kVoiceKind};

}  // namespace

Result<std::size_t, DatagramError> VoiceDatagram::write(std::span<std::uint8_t> buffer,
                                                        std::span<const std::uint16_t> media_ids,
                                                        std::uint32_t sequence_number, std::uint32_t time_point,
                                                        bool is_end_of_spurt, std::optional<Duration> time,
                                                        const std::vector<double>* qos,
                                                        std::span<const std::uint8_t> payload) {
    // The writer's state is checked only once, after the last write, so one check covers an
    // overflow in any field.
    msgpack::FixedWriter w(buffer);
    // The flags and the field count come from the same optional arguments, so they always agree
    // with the count check that parse_rest applies.
    const std::uint64_t flags = (is_end_of_spurt ? kFlagEndOfSpurt : 0) | (time ? kFlagHasTime : 0) |
                                (qos != nullptr ? kFlagHasQos : 0);
    const std::size_t fields = 6 + (time ? 1 : 0) + (qos != nullptr ? 1 : 0);
    voice::write_header(w, 0, fields, kVoiceKind, media_ids);
    msgpack::write_uint(w, sequence_number);
    msgpack::write_uint(w, time_point);
    msgpack::write_uint(w, flags);
    // The time goes on the wire as whole 20 ms units, rounded down.
    if (time) msgpack::write_uint(w, time_field_units(*time));
    if (qos != nullptr) {
        msgpack::write_array_header(w, qos->size());
        for (double v : *qos) msgpack::write_f64(w, v);
    }
    msgpack::write_bin(w, payload);
    if (!w.ok()) return error(kWriteError);
    return w.position();
}

Result<VoiceDatagram, DatagramError> VoiceDatagram::parse(std::span<const std::uint8_t> data) {
    auto header = voice::split_datagram(data, kVoiceRules);
    if (!header) return vask::common::fail(std::move(header).error());
    std::span<const std::uint8_t> payload;
    auto d = parse_rest(*header, payload);
    // The span overload cannot keep a view into memory it does not own, so it copies the payload.
    if (d) d->payload = Bytes::copy_from(payload);
    return d;
}

Result<VoiceDatagram, DatagramError> VoiceDatagram::parse(const Bytes& data) {
    auto header = voice::split_datagram(data.span(), kVoiceRules);
    if (!header) return vask::common::fail(std::move(header).error());
    std::span<const std::uint8_t> payload;
    auto d = parse_rest(*header, payload);
    // This overload slices the shared buffer, so the payload stays valid after the caller drops
    // its handle.
    if (d) d->payload = data.slice_ref(payload);
    return d;
}

}  // namespace uxo::audio
