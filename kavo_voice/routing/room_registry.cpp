// RoomRegistry: registration of a pool's rooms and the routing of their incoming events.
#include "kavo_voice/routing/room_registry.h"

#include <string_view>
#include <utility>

#include "vask/common/protocol/bodies.h"
#include "vask/common/rpc/frame/reader.h"

namespace kavo_voice::routing {

namespace protocol = vask::common::protocol;
namespace rpc_msgpack = vask::common::rpc::frame;

namespace {

// The state that a watched frame reports, if any: "RoomStatusChanged" Joining or Closed, or the first Joined
// update of a "RoomUpdated" (from the body decoded on the way in when there is one).
std::optional<RoomState> reported_state(std::string_view method, std::span<const std::uint8_t> params,
                                        const protocol::DecodedFrame* decoded) {
    // A body that does not decode reports nothing. The Joined status returns none because Joined
    // comes only from "RoomUpdated".
    if (method == protocol::RoomStatusChanged::method) {
        auto body = protocol::RoomStatusChanged::decode(params);
        if (!body) return std::nullopt;
        switch (body->status) {
            case protocol::RoomStatus::Joining: return RoomState(RoomJoining{});
            case protocol::RoomStatus::Closed: return RoomState(RoomClosed{body->message.value_or("room closed")});
            case protocol::RoomStatus::Joined: return std::nullopt;
        }
        return std::nullopt;
    }
    if (method == protocol::RoomUpdated::method) {
        std::shared_ptr<protocol::DecodedFrame> own;
        // No body came with the event, so the frame is decoded here; `own` keeps that body alive
        // while `decoded` points into it.
        if (decoded == nullptr) {
            own = protocol::DecodedFrame::decode(method, params);
            decoded = own.get();
        }
        // A "RoomUpdated" with no Joined update reports nothing.
        if (const auto* joined = decoded->first_joined()) {
            return RoomState(
                RoomJoined{joined->room.id, joined->room.customer, joined->media_ids, joined->own_peer_id});
        }
    }
    return std::nullopt;
}

}  // namespace

void RoomRegistry::register_room(std::uint64_t room_ref, Entry entry) {
    // A replaced entry is moved out here so that its destructor runs at the end of the function,
    // after the registry lock is released; its state cell and queue senders close then and wake
    // their readers.
    std::optional<Entry> replaced;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(room_ref);
        if (it != entries_.end()) {
            replaced.emplace(std::move(it->second));
            it->second = std::move(entry);
        } else {
            entries_.emplace(room_ref, std::move(entry));
        }
    }
}

void RoomRegistry::unregister(std::uint64_t room_ref) {
    // Held for the same reason as in register_room: the removed entry is destroyed only after the
    // lock is released.
    std::optional<Entry> removed;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(room_ref);
        if (it == entries_.end()) return;
        removed.emplace(std::move(it->second));
        entries_.erase(it);
    }
    // Released outside the registry lock: closing the cell and the queues wakes their readers.
}

std::optional<vask::common::WatchReceiver<RoomState>> RoomRegistry::subscribe_state(std::uint64_t room_ref) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(room_ref);
    if (it == entries_.end()) return std::nullopt;
    return it->second.state.subscribe();
}

std::optional<RoomJoined> RoomRegistry::joined_info(std::uint64_t room_ref) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(room_ref);
    if (it == entries_.end()) return std::nullopt;
    // The state is read under the registry lock, then the cell's lock (that order only); Joining
    // or Closed yields none.
    RoomState state = it->second.state.borrow();
    if (auto* joined = std::get_if<RoomJoined>(&state)) return std::move(*joined);
    return std::nullopt;
}

void RoomRegistry::close_unstarted(std::uint64_t room_ref, std::string reason) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(room_ref);
    if (it == entries_.end()) return;
    // Only a room still Joining is closed, so a state already set by a report (Joined, or Closed
    // with the server's message) is never overwritten by this reason.
    if (std::holds_alternative<RoomJoining>(it->second.state.borrow())) {
        it->second.state.send(RoomState(RoomClosed{std::move(reason)}));
    }
}

void RoomRegistry::route_rpc(std::uint64_t room_ref, const vask::common::Bytes& frame,
                             const protocol::DecodedFrame* decoded) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(room_ref);
    if (it == entries_.end()) return;
    Entry& entry = it->second;
    // The frame is parsed only to tell a request or notification apart; a frame that fails to
    // parse, or is a response, skips peer tracking and state but is still queued below.
    auto message = rpc_msgpack::decode_message(frame.span());
    const rpc_msgpack::RequestMessage* call = message ? message->request() : nullptr;
    // Peer tracking sees notifications only; a broken crypto lock skips it.
    if (entry.crypto && call != nullptr && !call->id) {
        // A poisoned crypto lock skips only the peer tracking: the state and the queue still get
        // the frame.
        try {
            entry.crypto->apply_room_rpc(frame.span(), decoded);
        } catch (const uxo::crypto::LockPoisoned&) {
        }
    }
    if (call != nullptr) {
        // Called for requests as well as notifications, so a Joined "RoomUpdated" counts either
        // way.
        if (auto state = reported_state(call->method, call->params, decoded)) entry.state.send(std::move(*state));
    }
    entry.rpcs.send(frame);
}

void RoomRegistry::route_datagram(std::uint64_t room_ref, std::uint16_t media_id, std::uint64_t peer_id,
                                  const vask::common::Bytes& data, const vask::common::voice::DatagramHeader* header) {
    // Under the registry lock only the look-up: what the datagram needs of its room is taken along.
    std::shared_ptr<uxo::crypto::RoomCrypto> crypto;
    // The sender is copied out of the entry below: the copy counts as one more sender. An
    // unregister that runs meanwhile therefore cannot end the queue before this datagram is
    // queued. The copy is released when the function returns.
    DatagramInbox::Sender queue;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(room_ref);
        if (it == entries_.end()) return;
        crypto = it->second.crypto;
        queue = it->second.datagrams;
    }
    // Without crypto the received bytes are queued as they are.
    vask::common::Bytes payload = data;
    if (crypto) {
        try {
            // A header split earlier is reused, so the datagram is not split again.
            auto opened = header != nullptr ? crypto->open_datagram(peer_id, data, *header)
                                            : crypto->open_datagram(peer_id, data);
            if (!opened) return;  // does not open: dropped
            payload = std::move(*opened);
        } catch (const uxo::crypto::LockPoisoned&) {
            return;
        }
    }
    // Queued after both locks are released; the Inbox bound per media id may drop that id's oldest
    // datagram here.
    queue.send(DatagramRecord{std::move(payload), room_ref, peer_id, media_id});
}

std::size_t RoomRegistry::size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace kavo_voice::routing
