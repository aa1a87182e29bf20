// Writing MessagePack-RPC frames: requests [0, id, method, params] and notifications [2, method, params] around
// params that the caller has already encoded or that a body writes in place, and error responses
// [1, id, text, nil]. Every frame is one new immutable buffer, written in a growable buffer of 128 bytes first.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "vask/common/bytes.h"
#include "vask/common/result.h"
#include "vask/common/rpc/frame/reader.h"

namespace vask::common::rpc {

// A request or notification body: the method it is sent with, and the writer of its params (exactly one MessagePack
// value). The room protocol's request bodies are such types; the RPC layer needs nothing else of them.
template <class B>
concept RequestBody = requires(const B& body, BytesMut& out) {
    { B::method } -> std::convertible_to<std::string_view>;
    body.encode(out);
};

// Writes one params value into the frame being built.
using ParamsWriter = std::function<void(BytesMut&)>;

namespace frame {

// The shortest MessagePack unsigned form of the value.
void write_u32(BytesMut& out, std::uint32_t value);

// The frame's header: with an id 0x94 0x00 id method, without 0x93 0x02 method. The params value follows.
void write_request_header(BytesMut& out, std::optional<std::uint32_t> id, std::string_view method);

// The writer's error when its buffer cannot grow.
RpcDecodeError write_error();

// A request (with an id) or notification whose params `write_params` writes in place. Fails only when the buffer
// cannot grow.
Result<Bytes, RpcDecodeError> encode_request(std::optional<std::uint32_t> id, std::string_view method,
                                             const ParamsWriter& write_params);

// The same for a typed body.
template <RequestBody Body>
Result<Bytes, RpcDecodeError> encode_request(std::optional<std::uint32_t> id, const Body& body) {
    return encode_request(id, Body::method, [&body](BytesMut& out) { body.encode(out); });
}

// The same around params already encoded; they must be exactly one MessagePack value and are not checked.
Bytes encode_request(std::optional<std::uint32_t> id, std::string_view method, Data params);

// 0x94 0x01 id text nil.
Bytes encode_error_response(std::uint32_t id, std::string_view text);

}  // namespace frame
}  // namespace vask::common::rpc
