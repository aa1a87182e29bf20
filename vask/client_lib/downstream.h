// The one door through which incoming traffic leaves the room client: the DownstreamSink that the bindings hand
// to the pool, and the events it receives (a room's RPC frame or status notification; a voice datagram routed
// to a room by media id). The sink's handler runs synchronously on the pool thread and must return quickly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "vask/client_lib/room_handle.h"
#include "vask/common/bytes.h"
#include "vask/common/protocol/bodies.h"
#include "vask/common/protocol/decoded_frame.h"
#include "vask/common/voice/datagram_header.h"

namespace vask::client_lib {

struct DownstreamEvent {
    // One RPC frame of a room (after the room's filter), or a "RoomStatusChanged" notification of its task.
    struct Rpc {
        RoomHandle room;
        vask::common::Bytes frame;
        // The frame's watched body as the room's interception decoded it (a "RoomUpdated"), shared so that no
        // receiver decodes it again; null for other frames and for the task's status notifications.
        std::shared_ptr<const vask::common::protocol::DecodedFrame> decoded;
    };
    // One voice datagram for one media id. `data` is the whole datagram as received (session id included),
    // shared by every delivery of the same datagram; `header` is its header as the routing split it, pointing into
    // `data` (none when the producer did not split it).
    struct Datagram {
        std::uint16_t media_id = 0;
        std::uint64_t peer_id = 0;  // the peer that owns the media
        RoomHandle room;            // the room that registered the media
        vask::common::Bytes data;
        std::optional<vask::common::voice::DatagramHeader> header;
    };

    std::variant<Rpc, Datagram> value;
};

class DownstreamSink {
public:
    // Takes the event over; it is handed through by reference, not moved on the way.
    using Handler = std::function<void(DownstreamEvent&&)>;

    explicit DownstreamSink(Handler handler) : handler_(std::move(handler)) {}

    // Hands one event to the handler (pool thread). Its outcome is the handler's business.
    void deliver(DownstreamEvent&& event) const { handler_(std::move(event)); }

private:
    Handler handler_;
};

namespace downstream {

// Encodes the notification [2, "RoomStatusChanged", status] and delivers it as the room's Rpc event.
void push_room_status(const DownstreamSink& sink, RoomHandle room,
                      const vask::common::protocol::RoomStatusChanged& status);

// Logs the frame at TRACE ("recv " and its byte-string form, target vask_client_lib::room) and delivers it as the
// room's Rpc event.
void push_rpc(const DownstreamSink& sink, RoomHandle room, vask::common::Bytes frame);

// The byte-string form of a frame for the room's TRACE lines (common::text::byte_string): b"..." with printable
// ASCII as it is (the quote and the backslash escaped), \t \r \n \0, and \xNN (lower-case hex) for every other byte.
std::string byte_string(std::span<const std::uint8_t> bytes);

}  // namespace downstream
}  // namespace vask::client_lib
