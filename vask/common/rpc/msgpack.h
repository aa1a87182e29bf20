// MessagePack-RPC frames: request [0, id, method, params], notification [2, method, params] and response
// [1, id, error, result], written back to back on a stream without a length prefix. This codec writes frames
// around parameters the caller has already encoded, finds where the first complete value of a buffer ends, and
// decodes a frame's header and the byte range of its params or result without decoding them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "vask/common/bytes.h"
#include "vask/common/result.h"
#include "vask/common/msgpack/decode_error.h"

namespace vask::common::rpc::msgpack {

using Data = std::span<const std::uint8_t>;

// --- writers ---

// The shortest MessagePack unsigned form of the value.
void write_u32(BytesMut& out, std::uint32_t value);

// With an id: 0x94 0x00 id method params; without: 0x93 0x02 method params. `params` must be exactly one
// MessagePack value; it is not checked.
Bytes encode_request(std::optional<std::uint32_t> id, std::string_view method, Data params);

// 0x94 0x01 id text nil.
Bytes encode_error_response(std::uint32_t id, std::string_view text);

// --- readers (none copies the data; texts and byte ranges borrow from it) ---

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

// What the first bytes of a MessagePack value say of its layout.
struct ValueHead {
    enum class Status {
        Ok,
        CutField,  // the length or count field is not all there yet
        Reserved,  // the reserved marker 0xC1
    };
    Status status = Status::Ok;
    std::uint64_t header = 1;  // the marker and its length or count field
    std::uint64_t body = 0;    // bytes after the header (an extension's type byte included), not checked against the data
    std::uint64_t nested = 0;  // values that follow as elements (two per map entry)
};

// The layout of the value whose marker starts `at` (which holds at least that byte).
ValueHead value_head(Data at);

// Steps over exactly one value (nested arrays and maps included, iteratively) and returns the position after it.
// Bodies and fixed-width numbers are stepped over without checking them against the end of the data, so the
// result can exceed data.size() when the last value is cut off.
Result<std::uint64_t, RpcDecodeError> skip_value(Data data, std::uint64_t position);

// The end of the first value (skip_value from 0); greater than data.size() while it is incomplete.
Result<std::uint64_t, RpcDecodeError> complete_len(Data data);

// Nil (no text) or a str that lies within the data and is UTF-8.
Result<std::optional<std::string_view>, RpcDecodeError> read_opt_str(Data data, std::size_t& position);

// The bytes of the value at the position, which must end within the data.
Result<Data, RpcDecodeError> params_slice(Data data, std::size_t position);

Result<RpcHeader, RpcDecodeError> decode_header(Data data);
Result<RpcMessage, RpcDecodeError> decode_message(Data data);

}  // namespace vask::common::rpc::msgpack
