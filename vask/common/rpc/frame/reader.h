// Reading MessagePack-RPC frames: request [0, id, method, params], notification [2, method, params] and response
// [1, id, error, result], written back to back on a stream without a length prefix. This reader finds where the
// first complete value of a buffer ends, and decodes a frame's header and the byte range of its params or result
// without decoding them; texts and byte ranges borrow from the frame.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "vask/common/msgpack/decode_error.h"
#include "vask/common/result.h"

namespace vask::common::rpc {

// The frames' decode error is the codec's.
using common::msgpack::RpcDecodeError;
using common::msgpack::RpcDecodeKind;

namespace frame {

using Data = std::span<const std::uint8_t>;

struct RequestHeader {
    std::string_view method;
    std::optional<std::uint32_t> id;  // absent for a notification
};

struct ResponseHeader {
    std::uint32_t id;
    std::optional<std::string_view> error;  // absent for nil (a success)
};

struct RpcHeader {
    std::variant<RequestHeader, ResponseHeader> kind;
    std::size_t length;  // bytes from the frame's start to the first byte after the header
};

struct RequestMessage {
    std::string_view method;
    std::optional<std::uint32_t> id;
    Data params;
};

struct ResponseMessage {
    std::uint32_t id;
    std::variant<Data, std::string_view> outcome;  // result bytes on success, error text on failure

    bool is_error() const { return outcome.index() == 1; }
    Data result() const { return std::get<0>(outcome); }
    std::string_view error() const { return std::get<1>(outcome); }
};

struct RpcMessage {
    std::variant<RequestMessage, ResponseMessage> kind;
    std::size_t length;  // position of the first byte after the frame

    const RequestMessage* request() const { return std::get_if<RequestMessage>(&kind); }
    const ResponseMessage* response() const { return std::get_if<ResponseMessage>(&kind); }
};

// Steps over exactly one value (nested arrays and maps included, iteratively) and returns the position after it.
// Bodies and fixed-width numbers are stepped over without checking them against the end of the data, so the
// result can exceed data.size() when the last value is cut off. The reserved marker is invalid data.
Result<std::uint64_t, RpcDecodeError> skip_value(Data data, std::uint64_t position);

// The end of the first value (skip_value from 0); greater than data.size() while it is incomplete.
Result<std::uint64_t, RpcDecodeError> complete_len(Data data);

// Nil (no text) or a str that lies within the data and is UTF-8.
Result<std::optional<std::string_view>, RpcDecodeError> read_opt_str(Data data, std::size_t& position);

// The bytes of the value at the position, which must end within the data.
Result<Data, RpcDecodeError> params_slice(Data data, std::size_t position);

Result<RpcHeader, RpcDecodeError> decode_header(Data data);
Result<RpcMessage, RpcDecodeError> decode_message(Data data);

}  // namespace frame
}  // namespace vask::common::rpc
