/*
 * Reads and writes MessagePack-RPC frames directly on raw bytes. value_head sorts one marker into
 * header bytes, body bytes and nested child values. skip_value uses it to step over whole values.
 * decode_header reads the header fields with read_array_len, read_uint and read_opt_str, and
 * decode_message then takes the params or result with params_slice. The texts and slices returned
 * point into the input.
 */
#include "vask/common/rpc/msgpack.h"

#include <algorithm>
#include <limits>

#include "vask/common/msgpack/writer.h"
#include "vask/common/utf8.h"

namespace vask::common::rpc::msgpack {

namespace {

using Error = RpcDecodeError;

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Big-endian: each byte shifts the total left by 8, so 0x01 0x02 gives 258. Every caller passes n
// of at most 8, with the bytes inside the data.
std::uint64_t read_be(Data data, std::size_t at, unsigned n) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | data[at + i];
    return v;
}

// Reads an n-byte big-endian field at the position, which must lie wholly within the data.
Result<std::uint64_t, Error> read_field(Data data, std::size_t& position, unsigned n) {
    // The check uses a subtraction so that position + n cannot overflow. A position already past
    // the end also counts as a cut field.
    if (position > data.size() || data.size() - position < n) return fail(Error::end_of_field());
    std::uint64_t v = read_be(data, position, n);
    position += n;
    return v;
}

// Reads an array header: fixarray, array 16 or array 32.
Result<std::uint64_t, Error> read_array_len(Data data, std::size_t& position) {
    if (position >= data.size()) return fail(Error::end_of_marker());
    std::uint8_t b = data[position++];
    // A fixarray (0x90 to 0x9F) holds its count in the low nibble. Maps and all other markers fail
    // as a wrong marker.
    if ((b & 0xF0) == 0x90) return std::uint64_t{b & 0x0Fu};
    if (b == 0xDC) return read_field(data, position, 2);
    if (b == 0xDD) return read_field(data, position, 4);
    return fail(Error::wrong_marker(b));
}

// Reads any integer form and checks it lies within [0, max].
Result<std::uint64_t, Error> read_uint(Data data, std::size_t& position, std::uint64_t max) {
    if (position >= data.size()) return fail(Error::end_of_marker());
    std::uint8_t b = data[position++];
    std::uint64_t value;
    bool negative = false;
    // A positive fixint is its own value. A negative fixint (0xE0 to 0xFF) always fails as out of
    // range.
    if (b <= 0x7F) {
        value = b;
    } else if (b >= 0xE0) {
        negative = true;
        value = 0;
    } else if (b >= 0xCC && b <= 0xCF) {
        // uint 8/16/32/64: markers 0xCC to 0xCF read 1, 2, 4 or 8 bytes.
        auto v = read_field(data, position, 1u << (b - 0xCC));
        if (!v) return v;
        value = *v;
    } else if (b >= 0xD0 && b <= 0xD3) {
        unsigned n = 1u << (b - 0xD0);
        auto v = read_field(data, position, n);
        if (!v) return v;
        // Signed forms pass only when non-negative. 0xD0 0x05 gives 5, while 0xD0 0xFB has the
        // sign bit set and fails as out of range.
        std::uint64_t sign_bit = std::uint64_t{1} << (8 * n - 1);
        negative = (*v & sign_bit) != 0;
        value = *v;
    } else {
        return fail(Error::wrong_marker(b));
    }
    if (negative || value > max) return fail(Error::out_of_range());
    return value;
}

}  // namespace

void write_u32(BytesMut& out, std::uint32_t value) { common::msgpack::write_uint(out, value); }

Bytes encode_request(std::optional<std::uint32_t> id, std::string_view method, Data params) {
    BytesMut out;
    out.reserve(std::max<std::size_t>(128, 16 + method.size() + params.size()));
    if (id) {
        out.push_back(0x94);
        out.push_back(0x00);
        write_u32(out, *id);
    } else {
        out.push_back(0x93);
        out.push_back(0x02);
    }
    common::msgpack::write_str(out, method);
    out.insert(out.end(), params.begin(), params.end());
    return Bytes(std::move(out));
}

Bytes encode_error_response(std::uint32_t id, std::string_view text) {
    BytesMut out;
    out.reserve(std::max<std::size_t>(128, 16 + text.size()));
    out.push_back(0x94);
    out.push_back(0x01);
    write_u32(out, id);
    common::msgpack::write_str(out, text);
    common::msgpack::write_nil(out);
    return Bytes(std::move(out));
}

// at must not be empty; skip_value checks this before each call.
ValueHead value_head(Data at) {
    const std::uint8_t b = at[0];
    ValueHead head;
    // A length or count field of n bytes after the marker.
    auto field = [&](unsigned n, std::uint64_t& out) {
        // A cut-off length field is not read. The status is set, and skip_value stops on it.
        if (at.size() < 1 + std::size_t{n}) {
            head.status = ValueHead::Status::CutField;
            return;
        }
        head.header = 1 + n;
        out = read_be(at, 1, n);
    };
    if (b <= 0x7F || b >= 0xE0 || b == 0xC0 || b == 0xC2 || b == 0xC3) {
        // no payload
    } else if (b <= 0x8F) {
        // A fixmap counts pairs, so each entry adds two nested values, a key and a value.
        head.nested = 2 * std::uint64_t{b & 0x0Fu};
    } else if (b <= 0x9F) {
        head.nested = b & 0x0Fu;
    } else if (b <= 0xBF) {
        head.body = b & 0x1Fu;
    } else {
        switch (b) {
            case 0xC1: head.status = ValueHead::Status::Reserved; break;
            case 0xC4: case 0xD9: field(1, head.body); break;
            case 0xC5: case 0xDA: field(2, head.body); break;
            case 0xC6: case 0xDB: field(4, head.body); break;
            // The ext forms carry a type byte after the length, hence one extra body byte.
            case 0xC7: field(1, head.body); head.body += 1; break;
            case 0xC8: field(2, head.body); head.body += 1; break;
            case 0xC9: field(4, head.body); head.body += 1; break;
            case 0xCC: case 0xD0: head.body = 1; break;
            case 0xCD: case 0xD1: head.body = 2; break;
            case 0xCA: case 0xCE: case 0xD2: head.body = 4; break;
            case 0xCB: case 0xCF: case 0xD3: head.body = 8; break;
            // A fixext is one type byte plus 1, 2, 4, 8 or 16 data bytes.
            case 0xD4: head.body = 2; break;
            case 0xD5: head.body = 3; break;
            case 0xD6: head.body = 5; break;
            case 0xD7: head.body = 9; break;
            case 0xD8: head.body = 17; break;
            case 0xDC: field(2, head.nested); break;
            case 0xDD: field(4, head.nested); break;
            // map 16 and map 32 count pairs as well. 0xDE 0x00 0x03 gives a three-byte header and
            // six nested values.
            case 0xDE: field(2, head.nested); head.nested *= 2; break;
            case 0xDF: field(4, head.nested); head.nested *= 2; break;
            default: break;
        }
    }
    return head;
}

Result<std::uint64_t, Error> skip_value(Data data, std::uint64_t position) {
    const std::uint64_t size = data.size();
    std::uint64_t pending = 1;
    // Each value read takes one from pending and adds its children. [1, "ab"] (0x92 0x01 0xA2 a b)
    // goes 1, 2, 1, 0 and returns 5.
    while (pending > 0) {
        // If the data ends just before a marker, this fails instead of returning a position past
        // the end. So a cut-off frame can give this error, end_of_field, or a position beyond
        // data.size().
        if (position >= size) return fail(Error::end_of_marker());
        const ValueHead head = value_head(data.subspan(static_cast<std::size_t>(position)));
        if (head.status == ValueHead::Status::Reserved) return fail(Error::invalid_marker_data());
        if (head.status == ValueHead::Status::CutField) return fail(Error::end_of_field());
        position += head.header;  // the header lies within the data
        --pending;
        // Bodies are stepped over unchecked; a position past the largest 64-bit value is refused.
        if (head.body > u64_max - position) return fail(Error::invalid_seek());
        position += head.body;
        // pending stays far below 2^64: every count is at most 2 * (2^32 - 1) per byte read.
        pending += head.nested;
    }
    return position;
}

Result<std::uint64_t, Error> complete_len(Data data) { return skip_value(data, 0); }

Result<std::optional<std::string_view>, Error> read_opt_str(Data data, std::size_t& position) {
    if (position >= data.size()) return fail(Error::end_of_marker());
    std::uint8_t b = data[position++];
    std::uint64_t len;
    if (b == 0xC0) return std::optional<std::string_view>{};
    if ((b & 0xE0) == 0xA0) {
        len = b & 0x1Fu;
    } else if (b >= 0xD9 && b <= 0xDB) {
        auto v = read_field(data, position, 1u << (b - 0xD9));
        if (!v) return fail(std::move(v).error());
        len = *v;
    } else {
        return fail(Error::wrong_marker(b));
    }
    // After the marker, and after read_field when there is one, the position lies within the data,
    // so this subtraction cannot wrap.
    if (data.size() - position < len) return fail(Error::end_of_payload());
    Data text = data.subspan(position, static_cast<std::size_t>(len));
    // The text must be valid UTF-8. The position moves past it only after this check.
    if (auto bad = utf8::validate(text)) return fail(Error::invalid_utf8(bad->to_string()));
    position += static_cast<std::size_t>(len);
    return std::optional<std::string_view>(
        std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

Result<Data, Error> params_slice(Data data, std::size_t position) {
    auto end = skip_value(data, position);
    if (!end) return fail(std::move(end).error());
    // A cut-off value returns an end beyond the data, because bodies are not bounded while
    // skipping. It is refused here.
    if (*end > data.size()) return fail(Error::end_of_payload());
    return data.subspan(position, static_cast<std::size_t>(*end - position));
}

Result<RpcHeader, Error> decode_header(Data data) {
    std::size_t pos = 0;
    auto length = read_array_len(data, pos);
    if (!length) return fail(std::move(length).error());
    if (*length == 0) return fail(Error::message_error("empty struct"));
    auto code = read_uint(data, pos, 255);
    if (!code) return fail(std::move(code).error());

    auto read_method = [&]() -> Result<std::string_view, Error> {
        auto m = read_opt_str(data, pos);
        if (!m) return fail(std::move(m).error());
        if (!*m) return fail(Error::wrong_marker(0xC0));
        return **m;
    };

    // Only three code and length pairs are frames. For [0, 7, "ping", []], bytes 0x94 0x00 0x07
    // 0xA4 p i n g 0x90, the header ends at 8.
    if (*code == 0 && *length == 4) {
        auto id = read_uint(data, pos, 0xFFFFFFFFu);
        if (!id) return fail(std::move(id).error());
        auto method = read_method();
        if (!method) return fail(std::move(method).error());
        return RpcHeader{RequestHeader{*method, static_cast<std::uint32_t>(*id)}, pos};
    }
    if (*code == 2 && *length == 3) {
        auto method = read_method();
        if (!method) return fail(std::move(method).error());
        return RpcHeader{RequestHeader{*method, std::nullopt}, pos};
    }
    if (*code == 1 && *length == 4) {
        auto id = read_uint(data, pos, 0xFFFFFFFFu);
        if (!id) return fail(std::move(id).error());
        auto error = read_opt_str(data, pos);
        if (!error) return fail(std::move(error).error());
        return RpcHeader{ResponseHeader{static_cast<std::uint32_t>(*id), *error}, pos};
    }
    return fail(Error::message_error("invalid code " + std::to_string(*code) + ", expected 0-2, length: " +
                                     std::to_string(*length)));
}

Result<RpcMessage, Error> decode_message(Data data) {
    auto header = decode_header(data);
    if (!header) return fail(std::move(header).error());
    auto value = params_slice(data, header->length);
    if (!value) return fail(std::move(value).error());
    // end is the position after the params or result: 9 in the ping example.
    std::size_t end = header->length + value->size();
    if (auto* req = std::get_if<RequestHeader>(&header->kind)) {
        return RpcMessage{RequestMessage{req->method, req->id, *value}, end};
    }
    const auto& resp = std::get<ResponseHeader>(header->kind);
    // An error response keeps only its text, but its result value must still be complete, since
    // params_slice ran first.
    if (resp.error) return RpcMessage{ResponseMessage{resp.id, *resp.error}, end};
    return RpcMessage{ResponseMessage{resp.id, *value}, end};
}

}  // namespace vask::common::rpc::msgpack
