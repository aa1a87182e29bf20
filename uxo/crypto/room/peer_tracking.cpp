#include "uxo/crypto/room/peer_tracking.h"

#include <string_view>
#include <variant>

#include "vask/common/protocol/bodies.h"
#include "vask/common/protocol/reader.h"
#include "vask/common/rpc/msgpack.h"

namespace uxo::crypto {

namespace proto = vask::common::protocol;
namespace rpcmp = vask::common::rpc::msgpack;

namespace {

// A record of which nothing is wanted: a map whose entries are all skipped, or an array without elements.
bool reads_as_fieldless_record(std::span<const std::uint8_t> params) {
    proto::Reader r(params);
    auto token = r.read_token();
    if (!token) return false;
    if (token->family == proto::Family::Array) return token->u == 0;
    if (token->family != proto::Family::Map) return false;
    if (!r.enter()) return false;
    for (std::uint64_t i = 0; i < token->u; ++i) {
        if (!proto::skip_value(r) || !proto::skip_value(r)) return false;
    }
    r.leave();
    return true;
}

}  // namespace

std::vector<PeerEvent> read_peer_events(std::span<const std::uint8_t> frame) {
    std::vector<PeerEvent> events;
    auto message = rpcmp::decode_message(frame);
    if (!message) return events;
    const rpcmp::RequestMessage* request = message->request();
    if (request == nullptr) return events;

    if (request->method == proto::RoomStatusChanged::method) {
        if (reads_as_fieldless_record(request->params)) events.push_back(PeerEvent{PeerEvent::Kind::Reset, 0});
    } else if (request->method == proto::RoomUpdated::method) {
        auto body = proto::RoomUpdated::decode(request->params);
        if (!body) return events;
        for (const auto& update : body->updates) {
            if (const auto* left = std::get_if<proto::RoomUpdate::PeerLeft>(&update.value)) {
                events.push_back(PeerEvent{PeerEvent::Kind::PeerLeft, left->peer_id});
            }
        }
    }
    return events;
}

void apply_room_rpc(Decryptor& decryptor, std::span<const std::uint8_t> frame) {
    for (const PeerEvent& event : read_peer_events(frame)) {
        if (event.kind == PeerEvent::Kind::Reset) {
            decryptor.clear_peers();
        } else {
            decryptor.remove_peer(event.peer_id);
        }
    }
}

}  // namespace uxo::crypto
