// The room's interception: filter calls, the four handlers, and the filtered user data of every join.
#include "vask/client_lib/room/interception.h"

#include <algorithm>
#include <variant>

#include "vask/client_lib/connection/shared.h"
#include "vask/client_lib/room_handle.h"
#include "vask/common/log.h"
#include "vask/common/protocol/bodies.h"
#include "vask/common/protocol/msgpack.h"

namespace vask::client_lib {

namespace protocol = common::protocol;

// Handlers are keyed by method name as std::string, so each lookup below builds a std::string from
// the view's method.
Interceptor::Interceptor(std::shared_ptr<RoomFilter> filter, InterceptContext context)
    : context_(std::move(context)), filter_(std::move(filter)) {
    outgoing_handlers_.emplace(std::string(protocol::SetPeerPosition::method), &room::on_set_peer_position);
    outgoing_handlers_.emplace(std::string(protocol::UpdatePeer::method), &room::on_update_peer);
    // on_room_updated is overloaded, so the cast picks the span overload that fits Handler.
    incoming_handlers_.emplace(std::string(protocol::RoomUpdated::method),
                               static_cast<Handler>(&room::on_room_updated));
    incoming_handlers_.emplace(std::string(protocol::PeerUpdated::method), &room::on_peer_updated);
}

Interceptor::FrameResult Interceptor::incoming(common::Bytes frame,
                                               std::shared_ptr<const protocol::DecodedFrame>* decoded_out) {
    // A frame that is not a readable RPC frame fails the whole call before the filter sees it.
    // joined_period then ends the period with StreamClosed.
    auto view = RpcView::decode(frame.span());
    if (!view.ok()) return common::fail(std::move(view).error());
    // Decoded once here; the filter reads (and may rewrite) it, then the handlers and the frame's receivers.
    std::shared_ptr<protocol::DecodedFrame> decoded;
    // Only notifications and requests get a decoded body. Responses always travel on with
    // `decoded` null.
    if (view->is_call()) decoded = protocol::DecodedFrame::decode(view->method, view->body);
    // The view holds only a raw pointer. The local shared_ptr keeps the decoded body alive through
    // the filter call.
    view->decoded = decoded.get();
    if (filter_) {
        FilterVerdict verdict = filter_->incoming(*view);
        // A dropped frame returns an empty optional: no handler runs and `decoded_out` is left
        // untouched.
        if (verdict.kind == FilterVerdict::Kind::Rejected) return std::optional<common::Bytes>();
        if (verdict.kind == FilterVerdict::Kind::Replaced) {
            // The old view points into the bytes just replaced, so the replacement is decoded
            // afresh. An unreadable replacement fails the same way as an unreadable original.
            frame = std::move(verdict.replacement);
            view = RpcView::decode(frame.span());
            if (!view.ok()) return common::fail(std::move(view).error());
            // A filter that did not rewrite the decoded body along with the frame: decode the replacement's.
            const bool kept = verdict.decoded_rewritten && decoded && view->is_call() &&
                              view->method == protocol::RoomUpdated::method;
            if (!kept) decoded = view->is_call() ? protocol::DecodedFrame::decode(view->method, view->body) : nullptr;
        }
    }
    // Handlers run only for notifications. A "RoomUpdated" with a decoded body goes straight to
    // the decoded overload. Without one, it falls to the map, which decodes `body` and logs a
    // parse failure.
    if (view->kind == RpcView::Kind::Notification) {
        if (decoded && view->method == protocol::RoomUpdated::method) {
            room::on_room_updated(context_, decoded->room_updated);
        } else {
            const auto handler = incoming_handlers_.find(std::string(view->method));
            if (handler != incoming_handlers_.end()) handler->second(context_, view->body);
        }
    }
    // The caller gets the same decoded body the handlers used: the original, the filter's rewrite,
    // or the replacement's.
    if (decoded_out != nullptr) *decoded_out = std::move(decoded);
    return std::optional<common::Bytes>(std::move(frame));
}

Interceptor::FrameResult Interceptor::outgoing(common::Bytes frame) {
    auto view = RpcView::decode(frame.span());
    if (!view.ok()) return common::fail(std::move(view).error());
    // Handlers run before the filter, on the application's plain frame. A frame the filter then
    // drops has still updated the state.
    if (view->is_call()) {
        const auto handler = outgoing_handlers_.find(std::string(view->method));
        if (handler != outgoing_handlers_.end()) handler->second(context_, view->body);
    }
    if (!filter_) return std::optional<common::Bytes>(std::move(frame));
    FilterVerdict verdict = filter_->outgoing(*view);
    switch (verdict.kind) {
        case FilterVerdict::Kind::Unchanged: return std::optional<common::Bytes>(std::move(frame));
        case FilterVerdict::Kind::Rejected: return std::optional<common::Bytes>();
        // The replacement is passed on as it is, without being read.
        case FilterVerdict::Kind::Replaced: return std::optional<common::Bytes>(std::move(verdict.replacement));
    }
    // Reached only for a kind outside the three enumerators.
    return std::optional<common::Bytes>(std::move(frame));
}

namespace room {

namespace {

void parse_failed(std::string_view method) {
    // Only the method name is logged, never the body's bytes.
    KAVO_LOG(Error, intercept_log_target, "failed to parse intercepted " + std::string(method));
}

// Routes the media's datagrams on this period's connection to the room, for the peer that sends them.
void register_media(InterceptContext& context, std::uint16_t media_id, std::uint64_t peer_id) {
    context.connection.insert_media_source(media_id, context.room, peer_id);
    auto& medias = context.peer_medias[peer_id];
    // A media id registered again for the same peer is listed once, so forget_peer visits it once.
    if (std::find(medias.begin(), medias.end(), media_id) == medias.end()) medias.push_back(media_id);
}

// A peer that left takes its media sources along, unless a media id has been registered anew since (for another
// peer or room).
void forget_peer(InterceptContext& context, std::uint64_t peer_id) {
    // A peer with nothing registered in this period leaves without effect.
    const auto found = context.peer_medias.find(peer_id);
    if (found == context.peer_medias.end()) return;
    for (const std::uint16_t media_id : found->second) {
        auto source = context.connection.shared()->media_source(media_id);
        // A source is cleared only while the connection still maps the id to this room and this
        // peer. An id since taken by another room or peer keeps its new mapping.
        if (source && source->first.id() == context.room.id() && source->second == peer_id) {
            // The cleared mapping is an empty room handle with peer 0.
            context.connection.insert_media_source(media_id, WeakRoomHandle(), 0);
        }
    }
    context.peer_medias.erase(found);
}

}  // namespace

void on_set_peer_position(InterceptContext& context, std::span<const std::uint8_t> params) {
    auto body = protocol::SetPeerPosition::decode(params);
    // An undecodable body only logs and leaves the stored state as it was.
    if (!body.ok()) return parse_failed(protocol::SetPeerPosition::method);
    const float x = body->position.x;
    const float y = body->position.y;
    // The lambda returns true even when the coordinates are unchanged.
    context.state->send_if_modified([&](PersistentState& state) {
        state.x = x;
        state.y = y;
        return true;
    });
}

void on_update_peer(InterceptContext& context, std::span<const std::uint8_t> params) {
    auto body = protocol::UpdatePeer::decode(params);
    if (!body.ok()) return parse_failed(protocol::UpdatePeer::method);
    // The new user data is swapped into the state, so the previous bytes end up in the local and
    // go with it.
    common::BytesMut user_data(std::move(body->user_data));
    context.state->send_if_modified([&](PersistentState& state) {
        std::swap(state.user_data, user_data);
        return true;
    });
}

void on_room_updated(InterceptContext& context, std::span<const std::uint8_t> params) {
    auto body = protocol::RoomUpdated::decode(params);
    // A decode failure becomes an empty optional, so the decoded overload below is the one that
    // logs it.
    on_room_updated(context, body.ok() ? std::optional<protocol::RoomUpdated>(std::move(*body)) : std::nullopt);
}

void on_room_updated(InterceptContext& context, const std::optional<protocol::RoomUpdated>& body) {
    if (!body) return parse_failed(protocol::RoomUpdated::method);
    // Updates are handled in the order they arrive. Update kinds other than the three below are
    // ignored.
    for (const auto& update : body->updates) {
        if (const auto* joined = std::get_if<protocol::RoomUpdate::Joined>(&update.value)) {
            // "Joined" publishes the period's connection and own peer id before registering the
            // media of every peer in the room snapshot.
            context.connection_cell->send(CurrentConnection{context.connection.downgrade(), joined->own_peer_id});
            for (const auto& peer : joined->room.peers) {
                for (const auto& media : peer.medias) register_media(context, media.id, peer.id);
            }
        } else if (const auto* peer_joined = std::get_if<protocol::RoomUpdate::PeerJoined>(&update.value)) {
            for (const auto& media : peer_joined->peer.medias) register_media(context, media.id, peer_joined->peer.id);
        } else if (const auto* peer_left = std::get_if<protocol::RoomUpdate::PeerLeft>(&update.value)) {
            forget_peer(context, peer_left->peer_id);
        }
    }
}

void on_peer_updated(InterceptContext& context, std::span<const std::uint8_t> params) {
    auto body = protocol::PeerUpdated::decode(params);
    if (!body.ok()) return parse_failed(protocol::PeerUpdated::method);
    // Only MediaStarted registers a source. Other peer updates change nothing here.
    if (const auto* started = std::get_if<protocol::PeerUpdate::MediaStarted>(&body->update.value)) {
        register_media(context, started->media.id, body->peer_id);
    }
}

common::Result<PersistentState, std::string> update_peer(const PersistentState& state, RoomFilter& filter) {
    // The stored user data is encoded as a plain "UpdatePeer" body with field names off. The
    // filter then sees it as a built notification view, with `length` 0 and no decoded body.
    protocol::UpdatePeer body{state.user_data};
    common::BytesMut encoded;
    body.encode(encoded, protocol::FieldNames::Off);
    RpcView view;
    view.kind = RpcView::Kind::Notification;
    view.method = protocol::UpdatePeer::method;
    view.body = encoded;
    view.length = 0;
    FilterVerdict verdict = filter.outgoing(view);
    switch (verdict.kind) {
        case FilterVerdict::Kind::Unchanged: return state;
        case FilterVerdict::Kind::Rejected: return common::fail(std::string("user dropped join_room"));
        case FilterVerdict::Kind::Replaced: {
            // The replacement must decode as a whole "UpdatePeer" request. Only its user data is
            // taken, while the room id and position come from `state`.
            auto decoded = protocol::msgpack::decode_request<protocol::UpdatePeer>(verdict.replacement.span());
            if (!decoded.ok()) {
                return common::fail("filter substantially changed request; " + decoded.error().text);
            }
            PersistentState out = state;
            out.user_data = std::move(decoded->body.user_data);
            return out;
        }
    }
    // Reached only for a kind outside the three enumerators.
    return state;
}

}  // namespace room
}  // namespace vask::client_lib
