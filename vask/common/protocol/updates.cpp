/*
 * Encodes and decodes the room and peer updates as msgpack maps keyed by "kind".
 * RoomUpdate::deserialize reads the tag straight from the Reader and buffers every other map entry
 * or array item. It then hands room_update_fields a source callable that applies the record rules
 * to either map entries or list items, and room_update_fields dispatches on the variant index to
 * fill one variant's fields. PeerUpdate::deserialize works from entries its caller has already
 * buffered, splitting off the tag first. Each name table is indexed by variant index or enum
 * value, so its order must match the declared order.
 */
#include "vask/common/protocol/updates.h"

#include <optional>

#include "vask/common/msgpack/writer.h"

namespace vask::common::protocol {

namespace mp = vask::common::msgpack;

namespace {

// Indexed by the LeaveReason value, both in leave_reason_name and through the cast in
// leave_reason_from_buffered, so entry i must be the name of the enumerator whose value is i.
constexpr std::array<std::string_view, 3> kLeaveReasons = {"RoomClosing", "ServerClosing", "PeerKicked"};
// Entry i names RoomUpdate variant i: encode writes kRoomUpdates[value.index()], and the index
// read back for the tag selects the case in room_update_fields.
constexpr std::array<std::string_view, 5> kRoomUpdates = {"Joined", "Left", "UserDataChanged", "PeerJoined",
                                                          "PeerLeft"};
// Entry i names PeerUpdate variant i, used the same way by encode_entries and
// PeerUpdate::deserialize.
constexpr std::array<std::string_view, 4> kPeerUpdates = {"UserDataChanged", "MediaStarted", "MediaStopped",
                                                          "TagsChanged"};
constexpr std::string_view kTag = "kind";

// Stores a decoded value into a field, narrowing with static_cast, so the reader must already have
// checked the range; media_id, for example, caps at 0xFFFF before a u16 store. On failure the
// error is passed on and the field keeps its old value.
template <class T, class F>
DecodeStatus assign(T& field, DecodeResult<F>&& r) {
    if (!r) return fail(std::move(r).error());
    field = static_cast<T>(std::move(*r));
    return {};
}

// Only a string or bytes key spelling "kind" is the tag; an integer key is never taken as the tag
// and always goes to the field entries.
bool is_tag(const BufferedValue& key) {
    return (key.kind() == BufferedValue::Kind::String || key.kind() == BufferedValue::Kind::Bytes) &&
           key.text() == kTag;
}

template <class T, class ReadItem>
DecodeStatus buffered_vector(const BufferedValue& v, std::vector<T>& out, ReadItem&& read_item) {
    // The reservation is capped at 1 MiB worth of elements, so a length declared in the input
    // cannot force a large allocation; for T = std::uint16_t the cap is 524288 items. Items beyond
    // the cap are still appended, only with regrowth.
    if (v.kind() == BufferedValue::Kind::Seq) {
        out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(v.size(), (1u << 20) / sizeof(T))));
    }
    return buffered_list(v, [&](const BufferedValue& item) -> DecodeStatus {
        auto r = read_item(item);
        if (!r) return fail(std::move(r).error());
        out.push_back(static_cast<T>(std::move(*r)));
        return {};
    });
}

// Limits an id to 0xFFFF so the later cast to std::uint16_t keeps the value; 65536 fails here
// instead of becoming 0.
DecodeResult<std::uint64_t> media_id(const BufferedValue& v) { return buffered_uint(v, 0xFFFF, "u16"); }

// Presents (key, value) entries held in a vector to the buffered record rules.
template <class Entries>
auto entries_of(const Entries& entries) {
    // The returned callable holds entries by reference, so it must run before the vector is
    // destroyed; it stops at the first field that fails and returns that status.
    return [&entries](auto&& on_entry) -> DecodeStatus {
        for (const auto& e : entries) {
            if (auto st = on_entry(e.first, e.second); !st) return st;
        }
        return {};
    };
}

// Walks a vector of buffered values as a list.
struct VectorItems {
    const std::vector<BufferedValue>& items;
    std::size_t next_index = 0;
    // There is no bounds check, so the caller must ask for at most items.size() items, which is
    // the count given to buffered_record_list.
    const BufferedValue& next() { return items[next_index++]; }
};

// Reads the fields of one RoomUpdate variant from a map's entries (by name or U8/U64 index) or from the items
// after the tag of an array form, with `name` standing for the variant in length errors.
template <class Source>
DecodeResult<RoomUpdate> room_update_fields(std::size_t variant, Source&& source) {
    // variant is an index into kRoomUpdates, and any value above 3 takes the PeerLeft case. Each
    // case builds its variant and passes read_field the field's index k in names. The variant is
    // stored even when st failed, because u is then dropped at the check below.
    RoomUpdate u;
    DecodeStatus st;
    switch (variant) {
        case 0: {
            static constexpr std::array<std::string_view, 3> names = {"room", "media_ids", "own_peer_id"};
            RoomUpdate::Joined j;
            st = source(names, "variant RoomUpdate::Joined", [&](const BufferedValue& f, std::size_t k) -> DecodeStatus {
                switch (k) {
                    case 0: return assign(j.room, Room::decode(f));
                    case 1: return buffered_vector(f, j.media_ids, media_id);
                    // Here k is 2, own_peer_id, read as any u64.
                    default: return assign(j.own_peer_id, buffered_uint(f, UINT64_MAX, "u64"));
                }
            });
            u.value = std::move(j);
            break;
        }
        case 1: {
            static constexpr std::array<std::string_view, 1> names = {"reason"};
            RoomUpdate::Left l;
            st = source(names, "variant RoomUpdate::Left", [&](const BufferedValue& f, std::size_t) -> DecodeStatus {
                return assign(l.reason, leave_reason_from_buffered(f));
            });
            u.value = l;
            break;
        }
        case 2: {
            static constexpr std::array<std::string_view, 1> names = {"user_data"};
            RoomUpdate::UserDataChanged c;
            st = source(names, "variant RoomUpdate::UserDataChanged",
                        [&](const BufferedValue& f, std::size_t) -> DecodeStatus { return assign(c.user_data, buffered_bytes(f)); });
            u.value = std::move(c);
            break;
        }
        case 3: {
            static constexpr std::array<std::string_view, 1> names = {"peer"};
            RoomUpdate::PeerJoined p;
            st = source(names, "variant RoomUpdate::PeerJoined",
                        [&](const BufferedValue& f, std::size_t) -> DecodeStatus { return assign(p.peer, Peer::decode(f)); });
            u.value = std::move(p);
            break;
        }
        default: {
            static constexpr std::array<std::string_view, 1> names = {"peer_id"};
            RoomUpdate::PeerLeft p;
            st = source(names, "variant RoomUpdate::PeerLeft", [&](const BufferedValue& f, std::size_t) -> DecodeStatus {
                return assign(p.peer_id, buffered_uint(f, UINT64_MAX, "u64"));
            });
            u.value = p;
            break;
        }
    }
    if (!st) return fail(std::move(st).error());
    return u;
}

// Builds the required-flags mask with every entry set, since no RoomUpdate field is optional.
template <std::size_t N>
constexpr std::array<bool, N> all_required() {
    std::array<bool, N> a{};
    a.fill(true);
    return a;
}

}  // namespace

// ---- LeaveReason ----

std::string_view leave_reason_name(LeaveReason r) { return kLeaveReasons[static_cast<std::size_t>(r)]; }

DecodeResult<LeaveReason> leave_reason_from_buffered(const BufferedValue& v) {
    // The index returned by buffered_unit_enum points into kLeaveReasons, so it converts directly
    // to the enumerator with that value.
    auto idx = buffered_unit_enum(v, kLeaveReasons);
    if (!idx) return fail(std::move(idx).error());
    return static_cast<LeaveReason>(*idx);
}

// ---- RoomUpdate ----

void RoomUpdate::encode(BytesMut& out) const {
    // The header counts "kind" plus the variant's fields. Joined writes room, media_ids and
    // own_peer_id (1 + 3 = 4), and every other variant writes one field (1 + 1 = 2). A field added
    // below must change this count.
    const std::size_t variant = value.index();
    mp::write_map_header(out, variant == 0 ? 4 : 2);
    mp::write_str(out, kTag);
    mp::write_str(out, kRoomUpdates[variant]);
    switch (variant) {
        case 0: {
            const auto& j = std::get<Joined>(value);
            mp::write_str(out, "room");
            j.room.encode(out);
            mp::write_str(out, "media_ids");
            // media_ids go out as an array of unsigned integers, the form media_id reads back.
            mp::write_array_header(out, j.media_ids.size());
            for (auto id : j.media_ids) mp::write_uint(out, id);
            mp::write_str(out, "own_peer_id");
            mp::write_uint(out, j.own_peer_id);
            break;
        }
        case 1:
            mp::write_str(out, "reason");
            mp::write_str(out, leave_reason_name(std::get<Left>(value).reason));
            break;
        case 2:
            mp::write_str(out, "user_data");
            // user_data is written as msgpack binary, the form buffered_bytes reads.
            mp::write_bin(out, std::get<UserDataChanged>(value).user_data);
            break;
        case 3:
            mp::write_str(out, "peer");
            std::get<PeerJoined>(value).peer.encode(out);
            break;
        default:
            mp::write_str(out, "peer_id");
            mp::write_uint(out, std::get<PeerLeft>(value).peer_id);
            break;
    }
}

// For a map, each key is buffered, the tag's value is read at once from the stream and every other
// value is buffered. The tag may therefore sit anywhere, e.g. {"room": ..., "kind": "Joined",
// ...}.
DecodeResult<RoomUpdate> RoomUpdate::deserialize(Reader& r) {
    auto t = r.read_token();
    if (!t) return fail(std::move(t).error());
    if (t->family == Family::Map) {
        if (auto st = r.enter(); !st) return fail(std::move(st).error());
        std::optional<std::size_t> variant;
        std::vector<PeerUpdate::Entry> entries;
        // Reserves at most 16 entries, whatever count the header declares.
        entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(t->u, 16)));
        for (std::uint64_t e = 0; e < t->u; ++e) {
            auto key = BufferedValue::read(r);
            if (!key) return fail(std::move(key).error());
            if (is_tag(*key)) {
                // A second "kind" key fails, even when it carries the same value.
                if (variant) return fail(duplicate_field(kTag));
                auto id = read_variant_id(r, kRoomUpdates);
                if (!id) return fail(std::move(id).error());
                variant = *id;
                continue;
            }
            auto value = BufferedValue::read(r);
            if (!value) return fail(std::move(value).error());
            entries.emplace_back(*key, *value);
        }
        // The whole map is consumed before the missing-tag check or any field is read.
        r.leave();
        if (!variant) return fail(missing_field(kTag));
        // For a map, the fields are matched by name or index through the buffered entries, with
        // all of them required; the variant name is not needed on this path.
        return room_update_fields(*variant, [&](const auto& names, std::string_view, auto&& read_field) {
            constexpr std::size_t N = std::tuple_size_v<std::decay_t<decltype(names)>>;
            return buffered_record_entries<N>(entries_of(entries), names, all_required<N>(), read_field);
        });
    }
    if (t->family == Family::Array) {
        if (auto st = r.enter(); !st) return fail(std::move(st).error());
        // An empty array has no tag to read and fails as a missing "kind".
        if (t->u == 0) return fail(missing_field(kTag));
        auto id = read_variant_id(r, kRoomUpdates);
        if (!id) return fail(std::move(id).error());
        std::vector<BufferedValue> items;
        // These are the items after the tag: for ["Left", "RoomClosing"], t->u is 2 and one item
        // is kept.
        items.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(t->u - 1, 16)));
        for (std::uint64_t k = 1; k < t->u; ++k) {
            auto item = BufferedValue::read(r);
            if (!item) return fail(std::move(item).error());
            items.push_back(*item);
        }
        r.leave();
        return room_update_fields(*id, [&](const auto& names, std::string_view name, auto&& read_field) {
            constexpr std::size_t N = std::tuple_size_v<std::decay_t<decltype(names)>>;
            // Items are read in names order, and the variant name labels the length error when
            // items.size() differs from N; Joined, for example, takes three items.
            return buffered_record_list<N>(VectorItems{items}, items.size(), name, N, read_field);
        });
    }
    // Any token that is neither a map nor an array is refused under this type name.
    return fail(detail::refuse_as(r, *t, "internally tagged enum RoomUpdate"));
}

// ---- PeerUpdate ----

std::size_t PeerUpdate::entry_count() const { return value.index() == 1 ? 3 : 2; }

// Writes no map header: the caller writes one whose count includes entry_count() and its own
// entries, such as "peer_id". What is written here must match entry_count: three entries for
// MediaStarted, two otherwise.
void PeerUpdate::encode_entries(BytesMut& out) const {
    mp::write_str(out, kTag);
    mp::write_str(out, kPeerUpdates[value.index()]);
    switch (value.index()) {
        case 0:
            mp::write_str(out, "user_data");
            mp::write_bin(out, std::get<UserDataChanged>(value).user_data);
            break;
        case 1: {
            const auto& m = std::get<MediaStarted>(value);
            mp::write_str(out, "media");
            m.media.encode(out);
            mp::write_str(out, "properties");
            m.properties.encode(out);
            break;
        }
        case 2:
            mp::write_str(out, "media_id");
            mp::write_uint(out, std::get<MediaStopped>(value).media_id);
            break;
        default: {
            const auto& tags = std::get<TagsChanged>(value).tags;
            mp::write_str(out, "tags");
            mp::write_array_header(out, tags.size());
            for (const auto& tag : tags) mp::write_str(out, tag);
            break;
        }
    }
}

// First pass: exactly one entry must be the tag, read by buffered_variant_id against kPeerUpdates.
// The rest are kept as pointers into entries, which must outlive this call. A duplicate or missing
// tag fails before any field is read.
DecodeResult<PeerUpdate> PeerUpdate::deserialize(std::span<const Entry> entries) {
    std::optional<std::size_t> variant;
    std::vector<const Entry*> fields;
    fields.reserve(entries.size());
    for (const auto& e : entries) {
        if (is_tag(e.first)) {
            if (variant) return fail(duplicate_field(kTag));
            auto id = buffered_variant_id(e.second, kPeerUpdates);
            if (!id) return fail(std::move(id).error());
            variant = *id;
        } else {
            fields.push_back(&e);
        }
    }
    if (!variant) return fail(missing_field(kTag));
    // Presents only the non-tag entries, in input order, to buffered_record_entries, and stops at
    // the first field that fails.
    auto each = [&fields](auto&& on_entry) -> DecodeStatus {
        for (const Entry* e : fields) {
            if (auto st = on_entry(e->first, e->second); !st) return st;
        }
        return {};
    };
    PeerUpdate u;
    DecodeStatus st;
    switch (*variant) {
        case 0: {
            static constexpr std::array<std::string_view, 1> names = {"user_data"};
            UserDataChanged c;
            st = buffered_record_entries<1>(each, names, {true}, [&](const BufferedValue& f, std::size_t) {
                return assign(c.user_data, buffered_bytes(f));
            });
            u.value = std::move(c);
            break;
        }
        case 1: {
            static constexpr std::array<std::string_view, 2> names = {"media", "properties"};
            MediaStarted m;
            // k is 0 for "media" and 1 for "properties".
            st = buffered_record_entries<2>(each, names, {true, true}, [&](const BufferedValue& f, std::size_t k) {
                if (k == 0) return assign(m.media, Media::decode(f));
                return assign(m.properties, DynamicValue::from_buffered(f));
            });
            u.value = std::move(m);
            break;
        }
        case 2: {
            static constexpr std::array<std::string_view, 1> names = {"media_id"};
            MediaStopped m;
            st = buffered_record_entries<1>(each, names, {true}, [&](const BufferedValue& f, std::size_t) {
                // media_id checks the u16 range before assign narrows the value.
                return assign(m.media_id, media_id(f));
            });
            u.value = m;
            break;
        }
        default: {
            static constexpr std::array<std::string_view, 1> names = {"tags"};
            TagsChanged c;
            st = buffered_record_entries<1>(each, names, {true}, [&](const BufferedValue& f, std::size_t) {
                // Each tag is read with buffered_string and appended to c.tags.
                return buffered_vector(f, c.tags, buffered_string);
            });
            u.value = std::move(c);
            break;
        }
    }
    if (!st) return fail(std::move(st).error());
    return u;
}

}  // namespace vask::common::protocol
