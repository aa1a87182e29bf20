/*
 * Turns received RPC frames and a room task's status notifications into Rpc events for the
 * downstream sink, and formats frames as byte strings for the room's TRACE lines.
 */
#include "vask/client_lib/downstream.h"

#include "vask/common/log.h"
#include "vask/common/log_target.h"
#include "vask/common/protocol/msgpack.h"
#include "vask/common/text.h"

namespace vask::client_lib::downstream {

namespace {
constexpr auto room_target = vask::common::log_target("vask_client_lib::room");
}  // namespace

std::string byte_string(std::span<const std::uint8_t> bytes) {
    return common::text::byte_string(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void push_room_status(const DownstreamSink& sink, RoomHandle room,
                      const vask::common::protocol::RoomStatusChanged& status) {
    auto frame = vask::common::protocol::msgpack::encode_rpc(std::nullopt, status);
    if (!frame.ok()) return;  // only an allocation failure gets here
    // `decoded` stays null: status notifications carry no intercepted body.
    sink.deliver(DownstreamEvent{DownstreamEvent::Rpc{std::move(room), std::move(*frame)}});
}

void push_rpc(const DownstreamSink& sink, RoomHandle room, vask::common::Bytes frame) {
    // Logged before delivery because the frame is moved into the event.
    KAVO_LOG(Trace, room_target, "recv " + byte_string(frame.span()));
    sink.deliver(DownstreamEvent{DownstreamEvent::Rpc{std::move(room), std::move(frame)}});
}

}  // namespace vask::client_lib::downstream
