/*
 * Builds request, notification and error-response frames in a growable buffer and then turns it
 * into immutable Bytes. Requests and notifications share one header writer. After it, the params
 * are either written by a callback or copied from bytes already encoded.
 */
#include "vask/common/rpc/frame/writer.h"

#include <algorithm>

#include "vask/common/msgpack/writer.h"

namespace vask::common::rpc::frame {

namespace codec = common::msgpack;

namespace {
constexpr std::size_t initial_capacity = 128;
}  // namespace

void write_u32(BytesMut& out, std::uint32_t value) { codec::write_uint(out, value); }

void write_request_header(BytesMut& out, std::optional<std::uint32_t> id, std::string_view method) {
    // 0x94 is a four-element fixarray with code 0, a request. 0x93 is a three-element one with
    // code 2, a notification, which has no id.
    if (id) {
        out.push_back(0x94);
        out.push_back(0x00);
        write_u32(out, *id);
    } else {
        out.push_back(0x93);
        out.push_back(0x02);
    }
    codec::write_str(out, method);
}

RpcDecodeError write_error() {
    return RpcDecodeError::encode("invalid value write: error while writing multi-byte MessagePack value");
}

Result<Bytes, RpcDecodeError> encode_request(std::optional<std::uint32_t> id, std::string_view method,
                                             const ParamsWriter& write_params) {
    try {
        BytesMut out;
        out.reserve(initial_capacity);
        write_request_header(out, id, method);
        write_params(out);
        return Bytes(std::move(out));
    } catch (const std::bad_alloc&) {
        return fail(write_error());
    } catch (const std::length_error&) {
        return fail(write_error());
    }
}

Bytes encode_request(std::optional<std::uint32_t> id, std::string_view method, Data params) {
    BytesMut out;
    // 16 bytes cover the marker, the code and the widest id and str headers (5 bytes each), so the
    // whole frame fits the reservation.
    out.reserve(std::max<std::size_t>(initial_capacity, 16 + method.size() + params.size()));
    write_request_header(out, id, method);
    out.insert(out.end(), params.begin(), params.end());
    return Bytes(std::move(out));
}

Bytes encode_error_response(std::uint32_t id, std::string_view text) {
    BytesMut out;
    out.reserve(std::max<std::size_t>(initial_capacity, 16 + text.size()));
    out.push_back(0x94);
    out.push_back(0x01);
    write_u32(out, id);
    codec::write_str(out, text);
    codec::write_nil(out);
    return Bytes(std::move(out));
}

}  // namespace vask::common::rpc::frame
