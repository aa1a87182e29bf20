// RoomFilter: the application's filter of one room's RPC traffic (the end-to-end encryption installs one), with
// the decoded view of a frame it is given (RpcView) and what it answers (FilterVerdict). The room client calls it
// on the pool thread, one call at a time per room: `incoming` for every frame read from the room's stream before
// the room client looks at it, `outgoing` for every frame about to be sent (and for the user data of every join).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "vask/common/bytes.h"
#include "vask/common/msgpack/decode_error.h"
#include "vask/common/protocol/decoded_frame.h"
#include "vask/common/result.h"

namespace vask::client_lib {

// One decoded RPC frame; every field refers into the frame's bytes.
struct RpcView {
    enum class Kind : std::uint32_t {
        Notification = 0,   // [2, method, params]
        Request = 1,        // [0, id, method, params]
        Response = 2,       // [1, id, nil, result]
        ErrorResponse = 3,  // [1, id, error text, result]
    };
    Kind kind = Kind::Notification;
    std::optional<std::uint32_t> id;  // request and responses
    std::string_view method;          // notification and request
    // The params value (notification, request), the result value (response) or the error text (error response).
    std::span<const std::uint8_t> body;
    std::uint64_t length = 0;  // bytes from the frame's start to the end of its last value; 0 for a built view
    // The watched body, decoded once on the way in (an incoming "RoomUpdated"); null otherwise. A filter may read
    // it instead of decoding `body`, and may rewrite it in place to match a replacement it returns.
    common::protocol::DecodedFrame* decoded = nullptr;

    bool is_call() const { return kind == Kind::Notification || kind == Kind::Request; }

    // The view of one frame; a frame that is not a readable RPC frame gives the reader's error.
    static common::Result<RpcView, common::msgpack::RpcDecodeError> decode(std::span<const std::uint8_t> frame);
};

// What the filter makes of a frame, in variant order: keep it, drop it (silently), or use another frame instead.
struct FilterVerdict {
    enum class Kind { Unchanged = 0, Rejected = 1, Replaced = 2 };
    Kind kind = Kind::Unchanged;
    common::Bytes replacement;  // Replaced only
    // Replaced only: the view's decoded body has been rewritten to be the replacement's, so it is not decoded again.
    bool decoded_rewritten = false;

    static FilterVerdict unchanged() { return {}; }
    static FilterVerdict rejected() { return {Kind::Rejected, {}}; }
    static FilterVerdict replaced(common::Bytes frame, bool decoded_rewritten = false) {
        return {Kind::Replaced, std::move(frame), decoded_rewritten};
    }
};

class RoomFilter {
public:
    virtual ~RoomFilter() = default;
    // A frame from the room towards the application. Never waits.
    virtual FilterVerdict incoming(const RpcView& view) = 0;
    // A frame from the application (or the room task) towards the room. Never waits.
    virtual FilterVerdict outgoing(const RpcView& view) = 0;
};

// Makes the filter of a new room from the room's reference number, which ConnectionPool::join_room draws.
using RoomFilterFactory = std::function<std::shared_ptr<RoomFilter>(std::uint64_t room_id)>;

}  // namespace vask::client_lib
