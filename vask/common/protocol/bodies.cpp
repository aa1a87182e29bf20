/*
 * Encodes and decodes the MessagePack bodies of messages about rooms, peers and the messages they
 * exchange. Encoders write maps keyed by field name; UpdatePeer can also write a bare array. Most
 * decoders wrap the bytes in a Reader and go through `read_record` with the field names, one flag
 * per field and a callback given the field's index. `decode_with` and `assign` hold the shared
 * steps of building the body and storing each converted value. RoomUpdated first tries a one-pass
 * canonical reader and falls back to the general one, while PeerUpdated walks its map by hand to
 * separate `peer_id` from the entries it hands to PeerUpdate.
 */
#include "vask/common/protocol/bodies.h"

#include "vask/common/msgpack/writer.h"
#include "vask/common/protocol/buffered_value.h"
#include "vask/common/protocol/canonical_reader.h"

namespace vask::common::protocol {

namespace mp = vask::common::msgpack;

namespace {

// Each name's index is cast to and from RoomStatus, so this order is the mapping in both
// directions: "Joined" is index 1 when encoding and when decoding.
constexpr std::array<std::string_view, 3> kRoomStatusNames = {"Joining", "Joined", "Closed"};

}  // namespace

// ---- Hello ----

void Hello::encode(BytesMut& out) const {
    // The whole body is the one-entry map {"stream": "main"}.
    mp::write_map_header(out, 1);
    mp::write_str(out, "stream");
    mp::write_str(out, "main");
}

DecodeStatus Hello::decode_reply(std::span<const std::uint8_t> result) {
    Reader r(result);
    // 0xC0 is the MessagePack nil marker. The reply must be nil, and the marker is only peeked, so
    // nothing after it is checked here.
    auto m = r.peek_marker();
    if (!m) return fail(std::move(m).error());
    if (*m != 0xC0) return fail(RpcDecodeError::wrong_marker(*m));
    return {};
}

// ---- JoinRoom ----

void JoinRoom::encode(BytesMut& out) const {
    // The header count must equal the pairs written: 4 with a token, 3 without. The token comes
    // first when present.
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
    // The key is always written; an absent peer id goes out as nil rather than being left out.
    if (peer_id) {
        mp::write_uint(out, *peer_id);
    } else {
        mp::write_nil(out);
    }
}

DecodeResult<std::string> RequestReconnectToken::decode_reply(std::span<const std::uint8_t> result,
                                                              DecodeOptions options) {
    Reader r(result, options);
    // The reply is a single string, read with the caller's options.
    return read_string(r);
}

// ---- UpdatePeer ----

void UpdatePeer::encode(BytesMut& out, FieldNames names) const {
    // With names the body is {"user_data": bin}; without them it is the positional one-element
    // array [bin].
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
    // There is one field, so the callback ignores the index and stores the bytes it reads.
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

// Statuses travel as their names, e.g. Closed is written as the string "Closed".
void encode_room_status(BytesMut& out, RoomStatus s) { mp::write_str(out, room_status_name(s)); }

DecodeResult<RoomStatus> deserialize_room_status(Reader& r) {
    // read_unit_enum yields the position of the matched name, which is cast straight to the enum.
    auto idx = read_unit_enum(r, kRoomStatusNames);
    if (!idx) return fail(std::move(idx).error());
    return static_cast<RoomStatus>(*idx);
}

// ---- RoomStatusChanged ----

void RoomStatusChanged::encode(BytesMut& out) const {
    // `message` is written only when set, so the map has 2 entries or 1.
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
    // `k` is the index into `names`: 0 is the status, and 1 is the message, which may be nil.
    auto st = read_record<2>(r, "RoomStatusChanged", names, {false, true}, [&](Reader& rr, std::size_t k) -> DecodeStatus {
        if (k == 0) {
            auto s = deserialize_room_status(rr);
            if (!s) return fail(std::move(s).error());
            body.status = *s;
            return {};
        }
        auto nil = read_nil(rr);
        if (!nil) return fail(std::move(nil).error());
        // An explicit nil clears the message, giving the same result as leaving the key out.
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

namespace vask::common::protocol {

namespace {

// Converts the decoded value with static_cast into the field's type. On an error the field is left
// untouched and the error is passed on.
template <class T, class F>
DecodeStatus assign(T& field, DecodeResult<F>&& r) {
    if (!r) return fail(std::move(r).error());
    field = static_cast<T>(std::move(*r));
    return {};
}

// Default-constructs the body, lets `read` fill it from a Reader over `data`, and returns it or
// the first error.
template <class Body, class Read>
DecodeResult<Body> decode_with(std::span<const std::uint8_t> data, DecodeOptions options, Read&& read) {
    Reader r(data, options);
    Body body;
    if (auto st = read(r, body); !st) return fail(std::move(st).error());
    return body;
}

}  // namespace

// ---- RoomUpdated ----

void RoomUpdated::encode(BytesMut& out) const {
    mp::write_map_header(out, 1);
    mp::write_str(out, "updates");
    // The array header carries the element count; each update then writes itself.
    mp::write_array_header(out, updates.size());
    for (const auto& u : updates) u.encode(out);
}

DecodeResult<RoomUpdated> RoomUpdated::decode(std::span<const std::uint8_t> data, DecodeOptions options) {
    // The usual form is read in one pass; anything else, and every refusal, is left to the full reader.
    RoomUpdated body;
    // When the fast path returns false, `body` and whatever it put in `updates` are dropped, and
    // the same bytes are read again by the general reader.
    if (canonical::read_room_updates(data, options.depth_limit, body.updates)) return body;
    return decode_general(data, options);
}

DecodeResult<RoomUpdated> RoomUpdated::decode_general(std::span<const std::uint8_t> data, DecodeOptions options) {
    static constexpr std::array<std::string_view, 1> names = {"updates"};
    return decode_with<RoomUpdated>(data, options, [](Reader& r, RoomUpdated& body) {
        return read_record<1>(r, "RoomUpdated", names, {false}, [&](Reader& rr, std::size_t) -> DecodeStatus {
            // Cleared first, so the list holds only the items of this one field.
            body.updates.clear();
            return read_list(rr, [&](Reader& ir) -> DecodeStatus {
                auto u = RoomUpdate::deserialize(ir);
                if (!u) return fail(std::move(u).error());
                body.updates.push_back(std::move(*u));
                return {};
            });
        });
    });
}

// ---- PeerUpdated ----

void PeerUpdated::encode(BytesMut& out) const {
    // `peer_id` and the update's entries share one flat map, e.g. an update with 2 entries gives a
    // map of 3.
    mp::write_map_header(out, 1 + update.entry_count());
    mp::write_str(out, "peer_id");
    mp::write_uint(out, peer_id);
    update.encode_entries(out);
}

DecodeResult<PeerUpdated> PeerUpdated::decode(std::span<const std::uint8_t> data, DecodeOptions options) {
    Reader r(data, options);
    auto t = r.read_token();
    if (!t) return fail(std::move(t).error());
    // Only the map form is accepted; an array or any other value is refused with the struct's
    // name.
    if (t->family != Family::Map) return fail(detail::refuse_as(r, *t, "struct PeerUpdated"));
    if (auto st = r.enter(); !st) return fail(std::move(st).error());
    std::optional<std::uint64_t> peer_id;
    std::vector<PeerUpdate::Entry> entries;
    // The reserve is capped at 16, so a header that claims, say, 1,000,000 entries cannot make the
    // decoder allocate for them before any is read.
    entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(t->u, 16)));
    for (std::uint64_t e = 0; e < t->u; ++e) {
        auto key = BufferedValue::read(r);
        if (!key) return fail(std::move(key).error());
        // The key may be a string or binary whose text is "peer_id". A second such key fails, and
        // every other key is buffered together with its value.
        if ((key->kind() == BufferedValue::Kind::String || key->kind() == BufferedValue::Kind::Bytes) &&
            key->text() == "peer_id") {
            if (peer_id) return fail(duplicate_field("peer_id"));
            auto id = read_uint(r, UINT64_MAX, "u64");
            if (!id) return fail(std::move(id).error());
            peer_id = *id;
            continue;
        }
        auto value = BufferedValue::read(r);
        if (!value) return fail(std::move(value).error());
        entries.emplace_back(*key, *value);
    }
    r.leave();
    // The check comes after the whole map is read, so a map without `peer_id` fails even when its
    // other entries are valid.
    if (!peer_id) return fail(missing_field("peer_id"));
    // The remaining entries go to PeerUpdate in the order they appeared.
    auto update = PeerUpdate::deserialize(entries);
    if (!update) return fail(std::move(update).error());
    return PeerUpdated{*peer_id, std::move(*update)};
}

// ---- MessageReceived ----

void MessageReceived::encode(BytesMut& out) const {
    mp::write_map_header(out, 2);
    mp::write_str(out, "sender_peer_id");
    mp::write_uint(out, sender_peer_id);
    mp::write_str(out, "message");
    mp::write_bin(out, message);
}

DecodeResult<MessageReceived> MessageReceived::decode(std::span<const std::uint8_t> data, DecodeOptions options) {
    static constexpr std::array<std::string_view, 2> names = {"sender_peer_id", "message"};
    return decode_with<MessageReceived>(data, options, [](Reader& r, MessageReceived& body) {
        return read_record<2>(r, "MessageReceived", names, {false, false}, [&](Reader& rr, std::size_t k) {
            // Index 0 is `sender_peer_id`; anything else is the message bytes.
            if (k == 0) return assign(body.sender_peer_id, read_uint(rr, UINT64_MAX, "u64"));
            return assign(body.message, read_bytes(rr));
        });
    });
}

// ---- SendMessage ----

void SendMessage::encode(BytesMut& out) const {
    mp::write_map_header(out, 2);
    mp::write_str(out, "target_peer_ids");
    // An absent list is written as nil, while an empty list is written as an empty array, so
    // decoding can tell the two apart.
    if (target_peer_ids) {
        mp::write_array_header(out, target_peer_ids->size());
        for (auto id : *target_peer_ids) mp::write_uint(out, id);
    } else {
        mp::write_nil(out);
    }
    mp::write_str(out, "message");
    mp::write_bin(out, message);
}

DecodeResult<SendMessage> SendMessage::decode(std::span<const std::uint8_t> data, DecodeOptions options) {
    static constexpr std::array<std::string_view, 2> names = {"target_peer_ids", "message"};
    return decode_with<SendMessage>(data, options, [](Reader& r, SendMessage& body) {
        return read_record<2>(r, "SendMessage", names, {true, false}, [&](Reader& rr, std::size_t k) -> DecodeStatus {
            // Index 1 is the message. Index 0 is the target list, which may be nil.
            if (k == 1) return assign(body.message, read_bytes(rr));
            auto nil = read_nil(rr);
            if (!nil) return fail(std::move(nil).error());
            if (*nil) {
                body.target_peer_ids.reset();
                return {};
            }
            std::vector<std::uint64_t> ids;
            auto st = read_list(rr, [&](Reader& ir) -> DecodeStatus {
                auto id = read_uint(ir, UINT64_MAX, "u64");
                if (!id) return fail(std::move(id).error());
                ids.push_back(*id);
                return {};
            });
            // On a failed element the error is returned and `target_peer_ids` keeps its previous
            // value.
            if (!st) return st;
            body.target_peer_ids = std::move(ids);
            return {};
        });
    });
}

// ---- SetPeerPosition ----

void SetPeerPosition::encode(BytesMut& out) const {
    mp::write_map_header(out, 1);
    mp::write_str(out, "position");
    position.encode(out);
}

DecodeResult<SetPeerPosition> SetPeerPosition::decode(std::span<const std::uint8_t> data, DecodeOptions options) {
    static constexpr std::array<std::string_view, 1> names = {"position"};
    return decode_with<SetPeerPosition>(data, options, [](Reader& r, SetPeerPosition& body) {
        return read_record<1>(r, "SetPeerPosition", names, {false}, [&](Reader& rr, std::size_t) {
            // The position decodes itself, and its result is stored through `assign`.
            return assign(body.position, Position::deserialize(rr));
        });
    });
}

}  // namespace vask::common::protocol
