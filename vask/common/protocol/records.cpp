/*
 * Encodes and decodes the room protocol's records: Position, Media, Peer, Room and
 * JoinRoomResponse. Encoding writes msgpack directly: records become maps keyed by field name in a
 * fixed order, and a Position becomes an array of 2 or 3 floats. Decoding works on a
 * BufferedValue, a value read whole before it is interpreted, which lets Position and
 * JoinRoomResponse try more than one shape on the same input. The entry points taking bytes or a
 * Reader buffer the value first. Nested lists go through buffered_vector, so a Room decodes its
 * Peers, and each Peer its Medias, by the same rules.
 */
#include "vask/common/protocol/records.h"

#include "vask/common/msgpack/writer.h"
#include "vask/common/protocol/buffered_value.h"

namespace vask::common::protocol {

namespace mp = vask::common::msgpack;

// ---- Position ----

void Position::encode(BytesMut& out) const {
    // The array length follows z. {1, 2, none} is written as [1.0, 2.0], and {1, 2, 3} as [1.0,
    // 2.0, 3.0].
    mp::write_array_header(out, z ? 3 : 2);
    mp::write_f32(out, x);
    mp::write_f32(out, y);
    if (z) mp::write_f32(out, *z);
}

namespace {

std::optional<Position> position_of(const BufferedValue& v, std::size_t len) {
    // Only a sequence of exactly len items, each readable as f32, matches. Anything else gives
    // nullopt rather than an error, so the caller can try the next length.
    if (v.kind() != BufferedValue::Kind::Seq || v.size() != len) return std::nullopt;
    float c[3] = {0, 0, 0};
    auto it = v.items();
    for (std::size_t k = 0; k < len; ++k) {
        auto f = buffered_f32(it.next());
        if (!f) return std::nullopt;
        c[k] = *f;
    }
    Position p{c[0], c[1], std::nullopt};
    if (len == 3) p.z = c[2];
    return p;
}

}  // namespace

DecodeResult<Position> Position::from_buffered(const BufferedValue& v) {
    // Two elements are tried before three. [1, 2, 3] fails the first attempt on its size and
    // matches the second, with z = 3. Every other shape, including a map, ends in
    // no_match("Position"), and the reason an item failed is not kept.
    if (auto p = position_of(v, 2)) return *p;
    if (auto p = position_of(v, 3)) return *p;
    return fail(no_match("Position"));
}

DecodeResult<Position> Position::deserialize(Reader& r) {
    // The value is read whole into a BufferedValue first, because from_buffered may examine it
    // twice.
    auto v = BufferedValue::read(r);
    if (!v) return fail(std::move(v).error());
    return from_buffered(*v);
}

DecodeResult<Position> Position::decode(std::span<const std::uint8_t> body, DecodeOptions options) {
    Reader r(body, options);
    return deserialize(r);
}

}  // namespace vask::common::protocol

namespace vask::common::protocol {

namespace {

constexpr std::array<std::string_view, 3> kMediaFields = {"id", "properties", "paused"};
constexpr std::array<std::string_view, 5> kPeerFields = {"id", "user_id", "user_data", "medias", "tags"};
constexpr std::array<std::string_view, 4> kRoomFields = {"id", "customer", "user_data", "peers"};

template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::size_t k = 0; k < N; ++k) {
        if (names[k] == name) return k;
    }
    return std::nullopt;
}

template <class T, class F>
DecodeStatus assign(T& field, DecodeResult<F>&& r) {
    if (!r) return fail(std::move(r).error());
    field = static_cast<T>(std::move(*r));
    return {};
}

// Room for at most as many items as fit in 1 MiB is reserved in advance.
template <class T>
void reserve_items(std::vector<T>& v, std::uint64_t count) {
    // With sizeof(T) == 32, at most 32768 items are reserved, whatever count the input declares.
    // Further items still arrive through push_back.
    v.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, (1u << 20) / sizeof(T))));
}

template <class T, class ReadItem>
DecodeStatus buffered_vector(const BufferedValue& v, std::vector<T>& out, ReadItem&& read_item) {
    // Only a sequence has a known size to reserve. Items are appended in order, and on a failure
    // `out` keeps the items decoded before it.
    if (v.kind() == BufferedValue::Kind::Seq) reserve_items(out, v.size());
    return buffered_list(v, [&](const BufferedValue& item) -> DecodeStatus {
        auto r = read_item(item);
        if (!r) return fail(std::move(r).error());
        out.push_back(std::move(*r));
        return {};
    });
}

}  // namespace

// ---- Media ----

void Media::encode(BytesMut& out) const {
    // All three fields are written by name, in the order of kMediaFields.
    mp::write_map_header(out, 3);
    mp::write_str(out, "id");
    mp::write_uint(out, id);
    mp::write_str(out, "properties");
    properties.encode(out);
    mp::write_str(out, "paused");
    mp::write_bool(out, paused);
}

std::optional<std::size_t> Media::field_index(std::string_view name) { return index_of(kMediaFields, name); }

// g++ 12 reports the properties variant of the moved Media as maybe uninitialised (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
DecodeResult<Media> Media::decode(const BufferedValue& v) {
    Media m;
    auto st = buffered_record<3>(v, "Media", kMediaFields, {true, true, true}, 3,
                                 [&](const BufferedValue& f, std::size_t k) -> DecodeStatus {
                                     switch (k) {
                                         // k follows the order of kMediaFields: id, properties,
                                         // paused.
                                         case 0: return assign(m.id, buffered_uint(f, 0xFFFF, "u16"));
                                         case 1: return assign(m.properties, DynamicValue::from_buffered(f));
                                         default: return assign(m.paused, buffered_bool(f));
                                     }
                                 });
    if (!st) return fail(std::move(st).error());
    return m;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// ---- Peer ----

void Peer::encode(BytesMut& out) const {
    mp::write_map_header(out, 5);
    mp::write_str(out, "id");
    mp::write_uint(out, id);
    mp::write_str(out, "user_id");
    mp::write_str(out, user_id);
    mp::write_str(out, "user_data");
    // user_data is written as a bin, and each tag as a str inside an array.
    mp::write_bin(out, user_data);
    mp::write_str(out, "medias");
    mp::write_array_header(out, medias.size());
    for (const auto& m : medias) m.encode(out);
    mp::write_str(out, "tags");
    mp::write_array_header(out, tags.size());
    for (const auto& t : tags) mp::write_str(out, t);
}

std::optional<std::size_t> Peer::field_index(std::string_view name) { return index_of(kPeerFields, name); }

DecodeResult<Peer> Peer::decode(const BufferedValue& v) {
    Peer p;
    auto st = buffered_record<5>(v, "Peer", kPeerFields, {true, true, true, true, false}, 4,
                                 [&](const BufferedValue& f, std::size_t k) -> DecodeStatus {
                                     switch (k) {
                                         // k follows kPeerFields. The id accepts the full u64
                                         // range; medias and tags are decoded item by item.
                                         case 0: return assign(p.id, buffered_uint(f, UINT64_MAX, "u64"));
                                         case 1: return assign(p.user_id, buffered_string(f));
                                         case 2: return assign(p.user_data, buffered_bytes(f));
                                         case 3: return buffered_vector(f, p.medias, Media::decode);
                                         default: return buffered_vector(f, p.tags, buffered_string);
                                     }
                                 });
    if (!st) return fail(std::move(st).error());
    return p;
}

// ---- Room ----

void Room::encode(BytesMut& out) const {
    mp::write_map_header(out, 4);
    mp::write_str(out, "id");
    mp::write_str(out, id);
    mp::write_str(out, "customer");
    mp::write_str(out, customer);
    mp::write_str(out, "user_data");
    mp::write_bin(out, user_data);
    mp::write_str(out, "peers");
    mp::write_array_header(out, peers.size());
    for (const auto& p : peers) p.encode(out);
}

std::optional<std::size_t> Room::field_index(std::string_view name) { return index_of(kRoomFields, name); }

DecodeResult<Room> Room::decode(const BufferedValue& v) {
    Room room;
    auto st = buffered_record<4>(v, "Room", kRoomFields, {true, true, true, true}, 4,
                                 [&](const BufferedValue& f, std::size_t k) -> DecodeStatus {
                                     switch (k) {
                                         // k follows kRoomFields, with each peer decoded through
                                         // Peer::decode.
                                         case 0: return assign(room.id, buffered_string(f));
                                         case 1: return assign(room.customer, buffered_string(f));
                                         case 2: return assign(room.user_data, buffered_bytes(f));
                                         default: return buffered_vector(f, room.peers, Peer::decode);
                                     }
                                 });
    if (!st) return fail(std::move(st).error());
    return room;
}

// ---- JoinRoomResponse ----

void JoinRoomResponse::encode(BytesMut& out) const {
    // Two entries are written: peer_id first, then stream_id for Native or token for Web. The
    // second key is what tells the forms apart when decoding.
    mp::write_map_header(out, 2);
    mp::write_str(out, "peer_id");
    if (const auto* n = std::get_if<Native>(&value)) {
        mp::write_uint(out, n->peer_id);
        mp::write_str(out, "stream_id");
        mp::write_uint(out, n->stream_id);
    } else {
        const auto& w = std::get<Web>(value);
        mp::write_uint(out, w.peer_id);
        mp::write_str(out, "token");
        mp::write_str(out, w.token);
    }
}

DecodeResult<JoinRoomResponse> JoinRoomResponse::from_buffered(const BufferedValue& v) {
    static constexpr std::array<std::string_view, 2> native_fields = {"peer_id", "stream_id"};
    static constexpr std::array<std::string_view, 2> web_fields = {"peer_id", "token"};
    Native n;
    // Native is tried first. If it fails, its error is dropped and Web is tried on the same value
    // with a fresh object. Only when both fail is no_match reported, so neither specific reason
    // survives.
    auto st = buffered_record<2>(v, "Native", native_fields, {true, true}, 2,
                                 [&](const BufferedValue& f, std::size_t k) -> DecodeStatus {
                                     // Both Native fields are u64, and k selects which one
                                     // receives the value.
                                     return assign(k == 0 ? n.peer_id : n.stream_id, buffered_uint(f, UINT64_MAX, "u64"));
                                 });
    if (st) return JoinRoomResponse{n};
    Web w;
    st = buffered_record<2>(v, "Web", web_fields, {true, true}, 2, [&](const BufferedValue& f, std::size_t k) -> DecodeStatus {
        if (k == 0) return assign(w.peer_id, buffered_uint(f, UINT64_MAX, "u64"));
        return assign(w.token, buffered_string(f));
    });
    if (st) return JoinRoomResponse{w};
    return fail(no_match("JoinRoomResponse"));
}

DecodeResult<JoinRoomResponse> JoinRoomResponse::decode(std::span<const std::uint8_t> result, DecodeOptions options) {
    // The bytes are buffered under `options` first, so only a malformed or over-deep value is
    // refused before either form is tried.
    auto v = BufferedValue::decode(result, options);
    if (!v) return fail(std::move(v).error());
    return from_buffered(*v);
}

}  // namespace vask::common::protocol
