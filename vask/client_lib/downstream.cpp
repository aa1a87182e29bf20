#include "vask/client_lib/downstream.h"

#include "vask/common/log.h"
#include "vask/common/log_target.h"
#include "vask/common/protocol/msgpack.h"

namespace vask::client_lib::downstream {

namespace {
constexpr auto room_target = vask::common::log_target("vask_client_lib::room");
}  // namespace

std::string byte_string(std::span<const std::uint8_t> bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "b\"";
    out.reserve(bytes.size() + 3);
    for (std::uint8_t b : bytes) {
        switch (b) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default:
                if (b >= 0x20 && b < 0x7f) {
                    out += static_cast<char>(b);
                } else {
                    out += "\\x";
                    out += hex[b >> 4];
                    out += hex[b & 0xf];
                }
        }
    }
    out += '"';
    return out;
}

void push_room_status(const DownstreamSink& sink, RoomHandle room,
                      const vask::common::protocol::RoomStatusChanged& status) {
    auto frame = vask::common::protocol::msgpack::encode_rpc(std::nullopt, status);
    if (!frame.ok()) return;  // only an allocation failure gets here
    sink.deliver(DownstreamEvent{DownstreamEvent::Rpc{std::move(room), std::move(*frame)}});
}

void push_rpc(const DownstreamSink& sink, RoomHandle room, vask::common::Bytes frame) {
    KAVO_LOG(Trace, room_target, "recv " + byte_string(frame.span()));
    sink.deliver(DownstreamEvent{DownstreamEvent::Rpc{std::move(room), std::move(frame)}});
}

}  // namespace vask::client_lib::downstream
