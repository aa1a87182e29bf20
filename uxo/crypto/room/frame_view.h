// FrameView: one decoded RPC frame as the cipher's transforms read it (what kind of frame, its request id, its
// method and the bytes of its params), and TransformResult: what a transform makes of it. The room client has
// types of its own for both; an adapter where both are visible translates.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "vask/common/bytes.h"
#include "vask/common/protocol/decoded_frame.h"
#include "vask/common/rpc/frame/reader.h"

namespace uxo::crypto {

struct FrameView {
    enum Kind : std::uint32_t {
        Notification = 0,   // [2, method, params]
        Request = 1,        // [0, id, method, params]
        Response = 2,       // [1, id, nil, result]
        ErrorResponse = 3,  // [1, id, error, result]
    };
    std::uint32_t kind = Notification;
    std::uint32_t id = 0;                // the request or response id
    std::string_view method;             // notifications and requests
    std::span<const std::uint8_t> body;  // params, result, or the error text's bytes
    // The watched body decoded once by whoever read the frame first (an incoming "RoomUpdated"), or null: the
    // transforms then decode `body` themselves. An incoming transform that replaces the frame rewrites it to match.
    vask::common::protocol::DecodedFrame* decoded = nullptr;

    // The view of a frame decoded by rpc::frame::decode_message; it borrows from the frame's bytes.
    static FrameView of(const vask::common::rpc::frame::RpcMessage& message);
    // Decodes the frame's header; none when it is not an RPC frame.
    static std::optional<FrameView> decode(std::span<const std::uint8_t> frame);
};

class TransformResult {
public:
    enum class Verdict : std::uint8_t {
        Unchanged = 0,  // pass the frame on as it is
        Rejected = 1,   // drop the frame: not delivered, not sent, nothing reported
        Replaced = 2,   // pass frame() on instead
    };

    static TransformResult unchanged() { return TransformResult(Verdict::Unchanged, {}); }
    static TransformResult rejected() { return TransformResult(Verdict::Rejected, {}); }
    static TransformResult replaced(vask::common::Bytes frame, bool decoded_rewritten = false) {
        TransformResult result(Verdict::Replaced, std::move(frame));
        result.decoded_rewritten_ = decoded_rewritten;
        return result;
    }

    Verdict verdict() const { return verdict_; }
    // Replaced only: the view's decoded body now is the replacement's.
    bool decoded_rewritten() const { return decoded_rewritten_; }
    // The whole replacement frame (Replaced only).
    const vask::common::Bytes& frame() const { return frame_; }
    vask::common::Bytes take_frame() { return std::move(frame_); }

private:
    TransformResult(Verdict verdict, vask::common::Bytes frame) : verdict_(verdict), frame_(std::move(frame)) {}

    Verdict verdict_;
    vask::common::Bytes frame_;
    bool decoded_rewritten_ = false;
};

}  // namespace uxo::crypto
