// Whole RPC frames for typed room protocol bodies: encode_rpc writes a request (with an id) or a notification
// (without) around any body type that names its method; decode_request reads a frame of one body type back
// (the room client uses it for "UpdatePeer").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vask/common/bytes.h"
#include "vask/common/result.h"
#include "vask/common/rpc/frame/reader.h"
#include "vask/common/rpc/frame/writer.h"

namespace vask::common::protocol::msgpack {

// The writer's error when its buffer cannot grow.
inline rpc::RpcDecodeError write_error() { return rpc::frame::write_error(); }

// [0, id, method, body] with an id, [2, method, body] without, through the RPC layer's one frame writer.
template <rpc::RequestBody Body>
Result<Bytes, rpc::RpcDecodeError> encode_rpc(std::optional<std::uint32_t> id, const Body& body) {
    return rpc::frame::encode_request(id, body);
}

template <class Body>
struct DecodedRequest {
    std::optional<std::uint32_t> id;  // absent for a notification
    Body body;
};

// Reads a whole request or notification frame whose method is Body::method back into its id and body. Refused:
// another frame kind or method ("not a UpdatePeer request"), bytes after the params inside the data ("trailing
// bytes in request {after}/{frame length}"), and the header's or the body's own decode errors.
template <class Body>
Result<DecodedRequest<Body>, rpc::RpcDecodeError> decode_request(std::span<const std::uint8_t> frame) {
    auto header = rpc::frame::decode_header(frame);
    if (!header) return fail(std::move(header).error());
    const auto* request = std::get_if<rpc::frame::RequestHeader>(&header->kind);
    if (!request || request->method != Body::method) {
        return fail(rpc::RpcDecodeError::message_error("not a " + std::string(Body::method) + " request"));
    }
    const std::optional<std::uint32_t> id = request->id;
    auto params = rpc::frame::params_slice(frame, header->length);
    if (!params) return fail(std::move(params).error());
    const std::size_t end = header->length + params->size();
    if (end < frame.size()) {
        return fail(rpc::RpcDecodeError::message_error("trailing bytes in request " + std::to_string(frame.size() - end) +
                                                       "/" + std::to_string(frame.size())));
    }
    auto body = Body::decode(*params);
    if (!body) return fail(std::move(body).error());
    return DecodedRequest<Body>{id, std::move(*body)};
}

}  // namespace vask::common::protocol::msgpack
