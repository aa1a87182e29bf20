/*
 * Reads and writes the front of a voice datagram with a MessagePack reader and a QUIC varint.
 * split_datagram reads and checks the session id, then split_array reads the array header, kind
 * and media ids, applying the caller's HeaderRules as each value arrives. split_body enters
 * split_array at offset 0. Failures are DatagramError texts, from refuse() for broken rules or
 * from read_error() for reader faults.
 */
#include "vask/common/voice/datagram_header.h"

#include "vask/common/msgpack/reader.h"
#include "vask/common/wire/varint.h"

namespace vask::common::voice {

namespace {

using common::msgpack::Fault;

Err<DatagramError> refuse(std::string message) { return fail(DatagramError{std::move(message)}); }

// header.array and rest point into data, so they are valid only while the caller's buffer is.
Result<DatagramHeader, DatagramError> split_array(std::span<const std::uint8_t> data, std::size_t start,
                                                  DatagramHeader header, const HeaderRules& rules) {
    common::msgpack::Reader r(data, start);
    header.array = data.subspan(start);
    if (!r.read_array_header(header.elements)) return fail(read_error(r.fault()));
    if (header.elements < rules.min_elements) return refuse("datagram contains too few fields");
    std::uint64_t kind;
    // The 0xFF limit keeps the kind within a byte before the cast below.
    if (!r.read_uint(0xFF, kind)) return fail(read_error(r.fault()));
    if (rules.kind && kind != *rules.kind) return refuse("unknown kind");
    header.kind = static_cast<std::uint8_t>(kind);
    std::uint64_t count;
    if (!r.read_array_header(count)) return fail(read_error(r.fault()));
    // This check comes before the loop, so MediaIds, which holds four ids, never fills and
    // push_back's false return can go unchecked.
    if (count > max_media_ids) return refuse("too many media ids");
    for (std::uint64_t k = 0; k < count; ++k) {
        std::uint64_t id;
        if (!r.read_uint(0xFFFF, id)) return fail(read_error(r.fault()));
        header.media_ids.push_back(static_cast<std::uint16_t>(id));
    }
    // rest starts where the reader stopped, after the last media id; the remaining elements are
    // not parsed.
    header.rest = data.subspan(r.position());
    return header;
}

}  // namespace

DatagramError read_error(Fault fault) {
    switch (fault) {
        case Fault::EndOfMarker: return {"failed to read MessagePack marker"};
        case Fault::EndOfField:
        case Fault::EndOfPayload: return {"failed to read MessagePack data"};
        case Fault::OutOfRange: return {"out of range integral type conversion attempted"};
        // Every other fault, such as a value of another type, gets the type-mismatch text.
        default: return {"the type decoded isn't match with the expected one"};
    }
}

Result<DatagramHeader, DatagramError> split_datagram(std::span<const std::uint8_t> datagram, HeaderRules rules) {
    std::size_t position = 0;
    auto session_id = varint::read(datagram, position);
    if (!session_id) return refuse("unexpected end of buffer");
    // Only session id 0 is accepted; the refusal names the id that came.
    if (*session_id != 0) return refuse("unexpected session id; " + std::to_string(*session_id));
    DatagramHeader header;
    header.session_id = *session_id;
    return split_array(datagram, position, header, rules);
}

Result<DatagramHeader, DatagramError> split_body(std::span<const std::uint8_t> body, HeaderRules rules) {
    return split_array(body, 0, DatagramHeader{}, rules);
}

void write_header(common::msgpack::FixedWriter& out, std::optional<std::uint64_t> session_id,
                  std::uint64_t elements, std::uint8_t kind, std::span<const std::uint16_t> media_ids) {
    if (session_id) {
        std::uint8_t id[8];
        // Eight bytes hold the longest QUIC varint; write_to gives the count it used.
        out.append(id, varint::write_to(*session_id, id));
    }
    common::msgpack::write_array_header(out, elements);
    common::msgpack::write_uint(out, kind);
    common::msgpack::write_array_header(out, media_ids.size());
    for (std::uint16_t m : media_ids) common::msgpack::write_uint(out, m);
}

}  // namespace vask::common::voice
