#include "vask/common/protocol/canonical_reader.h"

#include <algorithm>
#include <cmath>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "vask/common/utf8.h"

namespace vask::common::protocol::canonical {

namespace {

// Deeper nesting is left to the full reader, whatever the budget: this reader recurses once per level.
constexpr std::size_t kMaxNesting = 1100;

constexpr std::size_t kReserveBudget = std::size_t{1} << 20;

constexpr std::array<std::string_view, 3> kMediaFields = {"id", "properties", "paused"};
constexpr std::array<std::string_view, 5> kPeerFields = {"id", "user_id", "user_data", "medias", "tags"};
constexpr std::array<std::string_view, 4> kRoomFields = {"id", "customer", "user_data", "peers"};
constexpr std::array<std::string_view, 3> kJoinedFields = {"room", "media_ids", "own_peer_id"};
constexpr std::array<std::string_view, 5> kRoomUpdates = {"Joined", "Left", "UserDataChanged", "PeerJoined",
                                                          "PeerLeft"};
constexpr std::array<std::string_view, 3> kLeaveReasons = {"RoomClosing", "ServerClosing", "PeerKicked"};

[[gnu::always_inline]] inline std::uint64_t load64(const void* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

[[gnu::always_inline]] inline std::uint32_t load32(const void* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Keys and texts here are a few bytes long: every byte is looked at through a few (overlapping) loads.
[[gnu::always_inline]] inline bool ascii(const std::uint8_t* p, std::size_t n) {
    if (n >= 8) {
        std::uint64_t high = load64(p + n - 8);
        for (std::size_t k = 0; k + 8 <= n; k += 8) high |= load64(p + k);
        return (high & 0x8080808080808080ull) == 0;
    }
    if (n >= 4) return ((load32(p) | load32(p + n - 4)) & 0x80808080u) == 0;
    if (n == 0) return true;
    return ((p[0] | p[n / 2] | p[n - 1]) & 0x80) == 0;
}

[[gnu::always_inline]] inline bool same(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const char* x = a.data();
    const char* y = b.data();
    if (n >= 8) {
        for (std::size_t k = 0; k + 8 <= n; k += 8) {
            if (load64(x + k) != load64(y + k)) return false;
        }
        return load64(x + n - 8) == load64(y + n - 8);
    }
    if (n >= 4) return load32(x) == load32(y) && load32(x + n - 4) == load32(y + n - 4);
    if (n == 0) return true;
    return x[0] == y[0] && x[n / 2] == y[n / 2] && x[n - 1] == y[n - 1];
}

[[gnu::always_inline]] inline bool valid_utf8(const std::uint8_t* p, std::size_t n) {
    // Names, ids and tags are ASCII nearly always.
    return ascii(p, n) || !utf8::validate(std::span(p, n));
}

// The codec's reader over the body with the full reader's nesting budget. Every read gives false when the bytes
// it needs are missing or of a form it does not take; nothing is consumed reliably after a false.
class In {
public:
    In(std::span<const std::uint8_t> data, std::size_t depth_left) : r_(data), depth_left_(depth_left) {}

    // The full reader's nesting rule: entering a container that leaves the budget at 0 is refused.
    bool enter() {
        if (depth_left_ <= 1 || nesting_ >= kMaxNesting) return false;
        if (depth_left_ != kNoDepthLimit) --depth_left_;
        ++nesting_;
        return true;
    }
    void leave() {
        if (depth_left_ != kNoDepthLimit) ++depth_left_;
        --nesting_;
    }

    std::size_t left() const { return r_.remaining(); }

    // Any integer form whose value lies in [0, max].
    [[gnu::always_inline]] bool uint(std::uint64_t max, std::uint64_t& out) { return r_.read_uint(max, out); }

    [[gnu::always_inline]] bool peek(std::uint8_t& marker) { return r_.peek(marker); }
    bool token(common::msgpack::Token& t) { return r_.read_token(t); }

    // A str (the keys of records and of dynamic objects).
    [[gnu::always_inline]] bool key(std::string_view& out) {
        std::span<const std::uint8_t> b;
        if (!r_.read_str(b)) return false;
        out = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
        return true;
    }

    // A str or bin holding UTF-8.
    [[gnu::always_inline]] bool text(std::string_view& out) {
        std::span<const std::uint8_t> b;
        bool is_str;
        if (!r_.read_str_or_bin(b, is_str) || !valid_utf8(b.data(), b.size())) return false;
        out = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
        return true;
    }

    [[gnu::always_inline]] bool string(std::string& out) {
        std::string_view t;
        if (!text(t)) return false;
        out.clear();
        out.append(t);  // lighter than assign, which allows for overlapping text
        return true;
    }

    // A str key of an object, which must come after `last` (the previous key, if any) in byte order.
    [[gnu::always_inline]] bool object_key(const std::string* last, std::string_view& out) {
        if (!key(out) || !valid_utf8(reinterpret_cast<const std::uint8_t*>(out.data()), out.size())) return false;
        return !last || before(*last, out);
    }

    static bool before(std::string_view a, std::string_view b) {
        const std::size_t n = std::min(a.size(), b.size());
        for (std::size_t k = 0; k < n; ++k) {
            if (a[k] != b[k]) return static_cast<unsigned char>(a[k]) < static_cast<unsigned char>(b[k]);
        }
        return a.size() < b.size();
    }

    // A str or bin: its bytes.
    [[gnu::always_inline]] bool bytes(BytesMut& out) {
        std::span<const std::uint8_t> b;
        bool is_str;
        if (!r_.read_str_or_bin(b, is_str)) return false;
        out.assign(b.begin(), b.end());
        return true;
    }

    [[gnu::always_inline]] bool boolean(bool& out) { return r_.read_bool(out); }

    // The count of an array (`map` false) or of a map's entries.
    [[gnu::always_inline]] bool header(bool map, std::uint64_t& n) {
        return map ? r_.read_map_header(n) : r_.read_array_header(n);
    }

    // Room reserved for an announced count before its items are read: every item takes a byte at least, and all
    // the lists of one body together reserve at most kReserveBudget bytes in advance (counts are not checked yet,
    // and nested lists would otherwise each reserve for the rest of the body); beyond that, lists grow as their
    // items arrive.
    template <class T>
    std::size_t reserve_for(std::uint64_t count) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({count, left(), kReserveBudget / sizeof(T)}));
        if (n * sizeof(T) > reserve_budget_) return 0;
        reserve_budget_ -= n * sizeof(T);
        return n;
    }

private:
    common::msgpack::Reader r_;
    std::size_t depth_left_;
    std::size_t nesting_ = 0;
    std::size_t reserve_budget_ = kReserveBudget;
};

// `count` map entries whose keys are str names of the record's fields, each given once; `read_field(index)` reads
// the value. Every field in `required` (a bit per index) must be given.
template <std::size_t N, class ReadField>
bool fields(In& in, std::uint64_t count, const std::array<std::string_view, N>& names, unsigned required,
            ReadField&& read_field) {
    unsigned seen = 0;
    for (std::uint64_t e = 0; e < count; ++e) {
        std::string_view key;
        if (!in.key(key)) return false;
        // Writers give the fields in declaration order: try the field at this position first.
        std::size_t k = static_cast<std::size_t>(e);
        if (k >= N || !same(names[k], key)) {
            k = 0;
            while (k < N && !same(names[k], key)) ++k;
        }
        if (k == N || (seen & (1u << k))) return false;
        seen |= 1u << k;
        if (!read_field(k)) return false;
    }
    return (seen & required) == required;
}

template <std::size_t N, class ReadField>
bool record(In& in, const std::array<std::string_view, N>& names, unsigned required, ReadField&& read_field) {
    std::uint64_t count;
    if (!in.header(true, count) || !in.enter()) return false;
    if (!fields(in, count, names, required, read_field)) return false;
    in.leave();
    return true;
}

// An array, each item read in place by `read_item(item)`.
template <class T, class ReadItem>
bool list(In& in, std::vector<T>& out, ReadItem&& read_item) {
    std::uint64_t count;
    if (!in.header(false, count) || !in.enter()) return false;
    out.reserve(in.reserve_for<T>(count));
    for (std::uint64_t k = 0; k < count; ++k) {
        if (!read_item(out.emplace_back())) return false;
    }
    in.leave();
    return true;
}

template <std::size_t N>
bool name_of(In& in, const std::array<std::string_view, N>& names, std::size_t& index) {
    std::string_view name;
    if (!in.key(name)) return false;
    for (std::size_t k = 0; k < N; ++k) {
        if (same(names[k], name)) {
            index = k;
            return true;
        }
    }
    return false;
}

// g++ 12 reports the storage of a freshly built DynamicValue as maybe uninitialised (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
bool dynamic(In& in, DynamicValue& out);

bool dynamic_array(In& in, std::uint64_t count, DynamicValue& out) {
    if (!in.enter()) return false;
    auto& items = out.get().emplace<DynamicValue::Array>();
    items.reserve(in.reserve_for<DynamicValue>(count));
    for (std::uint64_t k = 0; k < count; ++k) {
        if (!dynamic(in, items.emplace_back())) return false;
    }
    in.leave();
    return true;
}

bool dynamic_object(In& in, std::uint64_t count, DynamicValue& out) {
    if (!in.enter()) return false;
    auto& object = out.get().emplace<DynamicValue::Object>();
    object.reserve(in.reserve_for<DynamicValue::Object::value_type>(count));
    for (std::uint64_t k = 0; k < count; ++k) {
        // Writers put keys in ascending order; repeated or unordered keys are left to the full reader.
        std::string_view key;
        if (!in.object_key(object.last_key(), key)) return false;
        if (!dynamic(in, object.append(key))) return false;
    }
    in.leave();
    return true;
}

// Fills `out`, a null value, in place.
bool dynamic(In& in, DynamicValue& out) {
    std::uint8_t m;
    if (!in.peek(m)) return false;
    // The forms that properties mostly hold first: short texts, small unsigned numbers, objects and lists.
    if ((m & 0xE0) == 0xA0) {
        std::string_view text;
        if (!in.key(text) || !valid_utf8(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) return false;
        out.get().emplace<std::string>(text);
        return true;
    }
    if (m <= 0x7F || (m >= 0xCC && m <= 0xCF)) {
        std::uint64_t v;
        if (!in.uint(UINT64_MAX, v)) return false;
        out.get().emplace<std::uint64_t>(v);
        return true;
    }
    std::uint64_t count;
    if ((m & 0xF0) == 0x80 || m == 0xDE || m == 0xDF) return in.header(true, count) && dynamic_object(in, count, out);
    if ((m & 0xF0) == 0x90 || m == 0xDC || m == 0xDD) return in.header(false, count) && dynamic_array(in, count, out);
    common::msgpack::Token t;
    if (!in.token(t)) return false;
    switch (t.family) {
        case common::msgpack::Family::Str:
            // A bin is no dynamic value, so only a str is taken.
            if (!valid_utf8(t.bytes.data(), t.bytes.size())) return false;
            out.get().emplace<std::string>(reinterpret_cast<const char*>(t.bytes.data()), t.bytes.size());
            return true;
        case common::msgpack::Family::UInt: out.get().emplace<std::uint64_t>(t.u); return true;
        case common::msgpack::Family::Int:
            // A value 0 or more is held as unsigned, as DynamicValue's constructor holds it.
            if (t.i >= 0) {
                out.get().emplace<std::uint64_t>(static_cast<std::uint64_t>(t.i));
            } else {
                out.get().emplace<std::int64_t>(t.i);
            }
            return true;
        case common::msgpack::Family::Nil: out.get().emplace<DynamicValue::Null>(); return true;
        case common::msgpack::Family::Bool: out.get().emplace<bool>(t.b); return true;
        case common::msgpack::Family::F32:
        case common::msgpack::Family::F64:
            if (std::isfinite(t.f)) {
                out.get().emplace<double>(t.f);
            } else {
                out.get().emplace<DynamicValue::Null>();
            }
            return true;
        default: return false;  // bin, extension
    }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool media(In& in, Media& m) {
    return record(in, kMediaFields, 0b111, [&](std::size_t k) {
        std::uint64_t id;
        switch (k) {
            case 0:
                if (!in.uint(0xFFFF, id)) return false;
                m.id = static_cast<std::uint16_t>(id);
                return true;
            case 1: return dynamic(in, m.properties);
            default: return in.boolean(m.paused);
        }
    });
}

bool peer(In& in, Peer& p) {
    return record(in, kPeerFields, 0b01111, [&](std::size_t k) {
        switch (k) {
            case 0: return in.uint(UINT64_MAX, p.id);
            case 1: return in.string(p.user_id);
            case 2: return in.bytes(p.user_data);
            case 3: return list(in, p.medias, [&](Media& m) { return media(in, m); });
            default: return list(in, p.tags, [&](std::string& t) { return in.string(t); });
        }
    });
}

bool room(In& in, Room& r) {
    return record(in, kRoomFields, 0b1111, [&](std::size_t k) {
        switch (k) {
            case 0: return in.string(r.id);
            case 1: return in.string(r.customer);
            case 2: return in.bytes(r.user_data);
            default: return list(in, r.peers, [&](Peer& p) { return peer(in, p); });
        }
    });
}

bool room_update(In& in, RoomUpdate& u) {
    std::uint64_t count;
    if (!in.header(true, count) || count == 0 || !in.enter()) return false;
    std::string_view tag;
    std::size_t variant;
    if (!in.key(tag) || !same(tag, "kind") || !name_of(in, kRoomUpdates, variant)) return false;
    bool ok = false;
    switch (variant) {
        case 0: {
            auto& j = u.value.emplace<RoomUpdate::Joined>();
            ok = fields(in, count - 1, kJoinedFields, 0b111, [&](std::size_t k) {
                std::uint64_t v;
                switch (k) {
                    case 0: return room(in, j.room);
                    case 1:
                        return list(in, j.media_ids, [&](std::uint16_t& id) {
                            if (!in.uint(0xFFFF, v)) return false;
                            id = static_cast<std::uint16_t>(v);
                            return true;
                        });
                    default: return in.uint(UINT64_MAX, j.own_peer_id);
                }
            });
            break;
        }
        case 1: {
            auto& l = u.value.emplace<RoomUpdate::Left>();
            static constexpr std::array<std::string_view, 1> names = {"reason"};
            ok = fields(in, count - 1, names, 0b1, [&](std::size_t) {
                std::size_t reason;
                if (!name_of(in, kLeaveReasons, reason)) return false;
                l.reason = static_cast<LeaveReason>(reason);
                return true;
            });
            break;
        }
        case 2: {
            auto& c = u.value.emplace<RoomUpdate::UserDataChanged>();
            static constexpr std::array<std::string_view, 1> names = {"user_data"};
            ok = fields(in, count - 1, names, 0b1, [&](std::size_t) { return in.bytes(c.user_data); });
            break;
        }
        case 3: {
            auto& p = u.value.emplace<RoomUpdate::PeerJoined>();
            static constexpr std::array<std::string_view, 1> names = {"peer"};
            ok = fields(in, count - 1, names, 0b1, [&](std::size_t) { return peer(in, p.peer); });
            break;
        }
        default: {
            auto& p = u.value.emplace<RoomUpdate::PeerLeft>();
            static constexpr std::array<std::string_view, 1> names = {"peer_id"};
            ok = fields(in, count - 1, names, 0b1, [&](std::size_t) { return in.uint(UINT64_MAX, p.peer_id); });
            break;
        }
    }
    if (!ok) return false;
    in.leave();
    return true;
}

}  // namespace

bool read_room_updates(std::span<const std::uint8_t> body, std::size_t depth_limit, std::vector<RoomUpdate>& updates) {
    In in(body, depth_limit);
    std::uint64_t count;
    std::string_view key;
    if (!in.header(true, count) || count != 1 || !in.enter() || !in.key(key) || !same(key, "updates")) return false;
    if (!list(in, updates, [&](RoomUpdate& u) { return room_update(in, u); })) return false;
    in.leave();
    return true;
}

}  // namespace vask::common::protocol::canonical
