#include "vask/common/protocol/bodies.h"

#include "vask/common/msgpack_writer.h"
#include "vask/common/protocol/buffered_value.h"

namespace vask::common::protocol {

namespace mp = vask::common::msgpack;

namespace {

constexpr std::array<std::string_view, 3> kRoomStatusNames = {"Joining", "Joined", "Closed"};

}  // namespace

// ---- Hello ----

void Hello::encode(BytesMut& out) const {
    mp::write_map_header(out, 1);
    mp::write_str(out, "stream");
    mp::write_str(out, "main");
}

DecodeStatus Hello::decode_reply(std::span<const std::uint8_t> result) {
    Reader r(result);
    auto m = r.peek_marker();
    if (!m) return fail(std::move(m).error());
    if (*m != 0xC0) return fail(RpcDecodeError::wrong_marker(*m));
    return {};
}

// ---- JoinRoom ----

void JoinRoom::encode(BytesMut& out) const {
    mp::write_map_header(out, token ? 4 : 3);
    if (token) {
        mp::write_str(out, "token");
        mp::write_str(out, *token);
    }
    mp::write_str(out, "room_id");
    mp::write_str(out, room_id);
    mp::write_str(out, "user_data");
    mp::write_bin(out, user_data);
    mp::write_str(out, "position");
    position.encode(out);
}

// ---- RequestReconnectToken ----

void RequestReconnectToken::encode(BytesMut& out) const {
    mp::write_map_header(out, 1);
    mp::write_str(out, "peer_id");
    if (peer_id) {
        mp::write_uint(out, *peer_id);
    } else {
        mp::write_nil(out);
    }
}

DecodeResult<std::string> RequestReconnectToken::decode_reply(std::span<const std::uint8_t> result,
                                                              DecodeOptions options) {
    Reader r(result, options);
    return read_string(r);
}

// ---- UpdatePeer ----

void UpdatePeer::encode(BytesMut& out, FieldNames names) const {
    if (names == FieldNames::On) {
        mp::write_map_header(out, 1);
        mp::write_str(out, "user_data");
    } else {
        mp::write_array_header(out, 1);
    }
    mp::write_bin(out, user_data);
}

DecodeResult<UpdatePeer> UpdatePeer::deserialize(Reader& r) {
    static constexpr std::array<std::string_view, 1> names = {"user_data"};
    UpdatePeer body;
    auto st = read_record<1>(r, "UpdatePeer", names, {false}, [&](Reader& rr, std::size_t) -> DecodeStatus {
        auto b = read_bytes(rr);
        if (!b) return fail(std::move(b).error());
        body.user_data = std::move(*b);
        return {};
    });
    if (!st) return fail(std::move(st).error());
    return body;
}

DecodeResult<UpdatePeer> UpdatePeer::decode(std::span<const std::uint8_t> body, DecodeOptions options) {
    Reader r(body, options);
    return deserialize(r);
}

// ---- RoomStatus ----

std::string_view room_status_name(RoomStatus s) { return kRoomStatusNames[static_cast<std::size_t>(s)]; }

void encode_room_status(BytesMut& out, RoomStatus s) { mp::write_str(out, room_status_name(s)); }

DecodeResult<RoomStatus> deserialize_room_status(Reader& r) {
    auto idx = read_unit_enum(r, kRoomStatusNames);
    if (!idx) return fail(std::move(idx).error());
    return static_cast<RoomStatus>(*idx);
}

// ---- RoomStatusChanged ----

void RoomStatusChanged::encode(BytesMut& out) const {
    mp::write_map_header(out, message ? 2 : 1);
    mp::write_str(out, "status");
    encode_room_status(out, status);
    if (message) {
        mp::write_str(out, "message");
        mp::write_str(out, *message);
    }
}

DecodeResult<RoomStatusChanged> RoomStatusChanged::decode(std::span<const std::uint8_t> data, DecodeOptions options) {
    static constexpr std::array<std::string_view, 2> names = {"status", "message"};
    Reader r(data, options);
    RoomStatusChanged body;
    auto st = read_record<2>(r, "RoomStatusChanged", names, {false, true}, [&](Reader& rr, std::size_t k) -> DecodeStatus {
        if (k == 0) {
            auto s = deserialize_room_status(rr);
            if (!s) return fail(std::move(s).error());
            body.status = *s;
            return {};
        }
        auto nil = read_nil(rr);
        if (!nil) return fail(std::move(nil).error());
        if (*nil) {
            body.message.reset();
            return {};
        }
        auto text = read_string(rr);
        if (!text) return fail(std::move(text).error());
        body.message = std::move(*text);
        return {};
    });
    if (!st) return fail(std::move(st).error());
    return body;
}

}  // namespace vask::common::protocol
