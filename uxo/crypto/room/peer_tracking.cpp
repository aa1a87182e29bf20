/*
 * Turns a received room RPC frame into PeerEvents and applies them to a Decryptor.
 * read_peer_events decodes the RPC envelope and keeps only requests and notifications. It reads
 * RoomStatusChanged as a single Reset and RoomUpdated as PeerLeft events. apply_room_rpc then
 * clears every peer on a Reset and removes one peer on a PeerLeft.
 */
#include "uxo/crypto/room/peer_tracking.h"

#include <optional>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "vask/common/protocol/bodies.h"
#include "vask/common/protocol/reader.h"
#include "vask/common/rpc/frame/reader.h"

namespace uxo::crypto {

namespace proto = vask::common::protocol;
namespace rpcmp = vask::common::rpc::frame;

namespace {

// A record of which nothing is wanted: a map whose entries are all skipped, or an array without elements.
bool reads_as_fieldless_record(std::span<const std::uint8_t> params) {
    proto::Reader r(params);
    auto token = r.read_token();
    if (!token) return false;
    // An array counts only when it has zero elements; any other token, a bare integer for example,
    // is not a fieldless record.
    if (token->family == proto::Family::Array) return token->u == 0;
    if (token->family != proto::Family::Map) return false;
    if (!r.enter()) return false;
    // A map of n entries needs 2n values skipped, a key and a value for each entry, and any entry
    // that fails to skip fails the whole check.
    for (std::uint64_t i = 0; i < token->u; ++i) {
        if (!proto::skip_value(r) || !proto::skip_value(r)) return false;
    }
    r.leave();
    return true;
}

}  // namespace

std::vector<PeerEvent> read_peer_events(std::span<const std::uint8_t> frame, const proto::DecodedFrame* decoded) {
    std::vector<PeerEvent> events;
    auto message = rpcmp::decode_message(frame);
    if (!message) return events;
    const rpcmp::RequestMessage* request = message->request();
    if (request == nullptr) return events;

    if (request->method == proto::RoomStatusChanged::method) {
        if (reads_as_fieldless_record(request->params)) events.push_back(PeerEvent{PeerEvent::Kind::Reset, 0});
    } else if (request->method == proto::RoomUpdated::method) {
        std::optional<proto::RoomUpdated> own;
        const proto::RoomUpdated* body = nullptr;
        if (decoded != nullptr) {
            // A decoded body that holds no RoomUpdated gives no events, the same as params that do
            // not decode.
            if (!decoded->room_updated) return events;
            body = &*decoded->room_updated;
        } else {
            auto read = proto::RoomUpdated::decode(request->params);
            if (!read) return events;
            body = &own.emplace(std::move(*read));
        }
        // The incoming filter has already taken in the user data of the peers this frame lets join, so a peer
        // that leaves and is back by the end of the frame keeps its entry.
        std::unordered_map<std::uint64_t, std::size_t> last_left, last_joined;
        // The first pass records, for each peer, the index of its last PeerLeft and the index of
        // its last appearance in a PeerJoined or a Joined list.
        for (std::size_t i = 0; i < body->updates.size(); ++i) {
            const auto& value = body->updates[i].value;
            if (const auto* left = std::get_if<proto::RoomUpdate::PeerLeft>(&value)) {
                last_left[left->peer_id] = i;
            } else if (const auto* joined = std::get_if<proto::RoomUpdate::PeerJoined>(&value)) {
                last_joined[joined->peer.id] = i;
            } else if (const auto* snapshot = std::get_if<proto::RoomUpdate::Joined>(&value)) {
                for (const auto& peer : snapshot->room.peers) last_joined[peer.id] = i;
            }
        }
        for (std::size_t i = 0; i < body->updates.size(); ++i) {
            const auto* left = std::get_if<proto::RoomUpdate::PeerLeft>(&body->updates[i].value);
            // Only a peer's last PeerLeft can give an event, so a peer named by several PeerLeft
            // updates is forgotten at most once.
            if (left == nullptr || last_left[left->peer_id] != i) continue;
            const auto back = last_joined.find(left->peer_id);
            // With updates [PeerLeft 7, PeerJoined 7], last_left is 0 and last_joined is 1, so
            // peer 7 is skipped. With [PeerJoined 7, PeerLeft 7], last_joined is 0 and last_left
            // is 1, so a PeerLeft for 7 is emitted.
            if (back != last_joined.end() && back->second > i) continue;
            events.push_back(PeerEvent{PeerEvent::Kind::PeerLeft, left->peer_id});
        }
    }
    return events;
}

void apply_room_rpc(Decryptor& decryptor, std::span<const std::uint8_t> frame, const proto::DecodedFrame* decoded) {
    for (const PeerEvent& event : read_peer_events(frame, decoded)) {
        if (event.kind == PeerEvent::Kind::Reset) {
            decryptor.clear_peers();
        } else {
            decryptor.remove_peer(event.peer_id);
        }
    }
}

}  // namespace uxo::crypto
