/*
 * Builds the borrowed FrameView from an already decoded RPC message: a request becomes Request or
 * Notification by whether it carries an id, and a response becomes Response or ErrorResponse.
 * decode runs the RPC frame decoder first and gives none when that fails.
 */
#include "uxo/crypto/room/frame_view.h"

namespace uxo::crypto {

namespace rpcmp = vask::common::rpc::frame;

FrameView FrameView::of(const rpcmp::RpcMessage& message) {
    FrameView view;
    if (const auto* request = message.request()) {
        // A request without an id is a notification, and its id then reads as 0.
        view.kind = request->id ? Request : Notification;
        view.id = request->id.value_or(0);
        view.method = request->method;
        view.body = request->params;
        return view;
    }
    const auto* response = message.response();
    view.id = response->id;
    if (response->is_error()) {
        view.kind = ErrorResponse;
        const std::string_view text = response->error();
        view.body = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    } else {
        view.kind = Response;
        view.body = response->result();
    }
    return view;
}

std::optional<FrameView> FrameView::decode(std::span<const std::uint8_t> frame) {
    auto message = rpcmp::decode_message(frame);
    if (!message) return std::nullopt;
    return of(*message);
}

}  // namespace uxo::crypto
