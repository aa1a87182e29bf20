/*
 * Decodes MessagePack-RPC frames with the shared msgpack codec. complete_len uses skip_value from
 * byte 0 to find where the first frame ends. decode_header reads the array length and the type
 * code, then the id, method or error text that the pair calls for, and records where the header
 * stops. decode_message then takes the params or result value from that point with params_slice.
 * Texts and slices point into the input data, which must outlive them.
 */
#include "vask/common/rpc/frame/reader.h"

#include "vask/common/msgpack/reader.h"
#include "vask/common/utf8.h"

namespace vask::common::rpc::frame {

namespace codec = common::msgpack;

namespace {

using Error = RpcDecodeError;

// Turns a codec reader failure into the frame error; here a reserved marker counts as a wrong
// marker, not as invalid data.
Error error_of(const codec::Reader& r) { return r.error(codec::ReservedAs::WrongMarker); }

}  // namespace

Result<std::uint64_t, Error> skip_value(Data data, std::uint64_t position) {
    codec::Scan scan{position, 1};
    codec::Unchecked rules;
    // A scan fault, including the reserved marker (reported as invalid data), ends the step. A
    // cut-off body is not a fault, so the position returned can lie past the data.
    if (auto fault = codec::skip_values(data, scan, rules)) {
        return fail(Error::from(*fault, 0, codec::ReservedAs::InvalidData));
    }
    return scan.position;
}

Result<std::uint64_t, Error> complete_len(Data data) { return skip_value(data, 0); }

Result<std::optional<std::string_view>, Error> read_opt_str(Data data, std::size_t& position) {
    codec::Reader r(data, position);
    std::uint8_t m;
    if (!r.peek(m)) return fail(error_of(r));
    if (m == 0xC0) {
        position += 1;
        return std::optional<std::string_view>{};
    }
    std::span<const std::uint8_t> text;
    if (!r.read_str(text)) return fail(error_of(r));
    if (auto bad = utf8::validate(text)) return fail(Error::invalid_utf8(bad->to_string()));
    // The caller's position moves only on success, so a failed read leaves it on the str marker.
    position = r.position();
    return std::optional<std::string_view>(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

Result<Data, Error> params_slice(Data data, std::size_t position) {
    auto end = skip_value(data, position);
    if (!end) return fail(std::move(end).error());
    // Bodies are not bounded while skipping. A bin 8 of length 10 at byte 3 of a 5-byte buffer
    // ends at 3 + 2 + 10 = 15, which is refused here.
    if (*end > data.size()) return fail(Error::end_of_payload());
    return data.subspan(position, static_cast<std::size_t>(*end - position));
}

Result<RpcHeader, Error> decode_header(Data data) {
    codec::Reader r(data);
    std::uint64_t length;
    if (!r.read_array_header(length)) return fail(error_of(r));
    if (length == 0) return fail(Error::message_error("empty struct"));
    std::uint64_t code;
    if (!r.read_uint(255, code)) return fail(error_of(r));

    std::size_t pos = 0;
    auto read_method = [&]() -> Result<std::string_view, Error> {
        // The method starts where the codec reader stopped, after the code or the id. pos ends
        // after the method and becomes the header length.
        pos = r.position();
        auto m = read_opt_str(data, pos);
        if (!m) return fail(std::move(m).error());
        if (!*m) return fail(Error::wrong_marker(0xC0));
        return **m;
    };
    auto read_id = [&]() -> Result<std::uint32_t, Error> {
        std::uint64_t id;
        if (!r.read_uint(0xFFFFFFFFu, id)) return fail(error_of(r));
        return static_cast<std::uint32_t>(id);
    };

    // Only three code and length pairs are frames. A request [0, 7, "ping", []] is 0x94 0x00 0x07
    // 0xA4 p i n g 0x90: its header ends at 8 and its params are byte 8.
    if (code == 0 && length == 4) {
        auto id = read_id();
        if (!id) return fail(std::move(id).error());
        auto method = read_method();
        if (!method) return fail(std::move(method).error());
        return RpcHeader{RequestHeader{*method, *id}, pos};
    }
    if (code == 2 && length == 3) {
        auto method = read_method();
        if (!method) return fail(std::move(method).error());
        return RpcHeader{RequestHeader{*method, std::nullopt}, pos};
    }
    if (code == 1 && length == 4) {
        auto id = read_id();
        if (!id) return fail(std::move(id).error());
        pos = r.position();
        auto error = read_opt_str(data, pos);
        if (!error) return fail(std::move(error).error());
        return RpcHeader{ResponseHeader{*id, *error}, pos};
    }
    return fail(Error::message_error("invalid code " + std::to_string(code) + ", expected 0-2, length: " +
                                     std::to_string(length)));
}

Result<RpcMessage, Error> decode_message(Data data) {
    auto header = decode_header(data);
    if (!header) return fail(std::move(header).error());
    auto value = params_slice(data, header->length);
    if (!value) return fail(std::move(value).error());
    std::size_t end = header->length + value->size();
    if (auto* req = std::get_if<RequestHeader>(&header->kind)) {
        return RpcMessage{RequestMessage{req->method, req->id, *value}, end};
    }
    const auto& resp = std::get<ResponseHeader>(header->kind);
    // An error response keeps only its text, but params_slice has already run, so its result value
    // must still be complete.
    if (resp.error) return RpcMessage{ResponseMessage{resp.id, *resp.error}, end};
    return RpcMessage{ResponseMessage{resp.id, *value}, end};
}

}  // namespace vask::common::rpc::frame
