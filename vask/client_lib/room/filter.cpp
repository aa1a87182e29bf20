// The decoded view of an RPC frame that a room's filter is given.
#include "vask/client_lib/room/filter.h"

#include <variant>

#include "vask/common/rpc/frame/reader.h"

namespace vask::client_lib {

// Reads the frame with the RPC frame reader and keeps its length. A request message becomes
// Request when it carries an id and Notification when not. Any other message is read as a
// response, split by whether it carries an error.
common::Result<RpcView, common::msgpack::RpcDecodeError> RpcView::decode(std::span<const std::uint8_t> frame) {
    auto message = common::rpc::frame::decode_message(frame);
    if (!message.ok()) return common::fail(std::move(message).error());
    RpcView view;
    view.length = message->length;
    if (const auto* request = message->request()) {
        view.kind = request->id ? Kind::Request : Kind::Notification;
        view.id = request->id;
        view.method = request->method;
        view.body = request->params;
    } else {
        const auto* response = message->response();
        view.id = response->id;
        if (response->is_error()) {
            view.kind = Kind::ErrorResponse;
            const std::string_view text = response->error();
            // The error text's characters are viewed as bytes in place, so `body` spans the same
            // storage the string_view points at, with no copy.
            view.body = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        } else {
            view.kind = Kind::Response;
            view.body = response->result();
        }
    }
    return view;
}

}  // namespace vask::client_lib
