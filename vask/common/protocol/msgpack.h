// Whole RPC frames for typed room protocol bodies: encode_rpc writes a request (with an id) or a notification
// (without) around any body type that names its method; decode_request reads an "UpdatePeer" frame back.
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "vask/common/bytes.h"
#include "vask/common/msgpack_writer.h"
#include "vask/common/result.h"
#include "vask/common/rpc/decode_error.h"

namespace vask::common::protocol::msgpack {

// The writer's error when its buffer cannot grow.
inline rpc::RpcDecodeError write_error() {
    return rpc::RpcDecodeError::encode("invalid value write: error while writing multi-byte MessagePack value");
}

// [0, id, method, body] with an id, [2, method, body] without. The frame starts in a 128-byte buffer.
template <class Body>
Result<Bytes, rpc::RpcDecodeError> encode_rpc(std::optional<std::uint32_t> id, const Body& body) {
    try {
        BytesMut out;
        out.reserve(128);
        if (id) {
            out.push_back(0x94);
            out.push_back(0x00);
            vask::common::msgpack::write_uint(out, *id);
        } else {
            out.push_back(0x93);
            out.push_back(0x02);
        }
        vask::common::msgpack::write_str(out, Body::method);
        body.encode(out);
        return Bytes(std::move(out));
    } catch (const std::bad_alloc&) {
        return fail(write_error());
    } catch (const std::length_error&) {
        return fail(write_error());
    }
}

}  // namespace vask::common::protocol::msgpack
