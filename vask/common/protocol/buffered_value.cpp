/*
 * Turns checked MessagePack bytes into BufferedValue views and reads scalars and enum identifiers
 * out of them. read() first checks the whole value with skip_value and, for values longer than 512
 * bytes, builds an Index of where each array and map ends. at() decodes one head straight from the
 * checked bytes and finds a container's end from that index or by stepping over its children.
 * Cursor::next chains at() calls, each starting where the previous value ended and sharing one
 * index. The buffered_* helpers then turn a value's kind into a target type, refusing other kinds
 * with a description of the value found.
 */
#include "vask/common/protocol/buffered_value.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "vask/common/utf8.h"

namespace vask::common::protocol {

namespace {

// The head of a value whose bytes were checked by BufferedValue::read.
[[gnu::always_inline]] inline common::msgpack::Head checked_head(const std::uint8_t* p, const std::uint8_t* end) {
    // The status of read_head is dropped: read() has already proved the head complete.
    common::msgpack::Head h;
    (void)common::msgpack::read_head(p, static_cast<std::size_t>(end - p), h);
    return h;
}

// Steps over `pending` values of bytes already checked by BufferedValue::read.
const std::uint8_t* skip_checked(const std::uint8_t* p, const std::uint8_t* end, std::uint64_t pending) {
    // Starts at offset 0 with `pending` values left to step over; scan.position ends as the number
    // of bytes they take.
    common::msgpack::Scan scan{0, pending};
    common::msgpack::Unchecked rules;
    (void)common::msgpack::skip_values(std::span(p, end), scan, rules);
    return p + scan.position;
}

// Values at most this long are walked without an index: stepping over them again costs less than building one.
constexpr std::size_t kIndexThreshold = 512;

}  // namespace

// Built once per large value and shared by every BufferedValue and Cursor taken from it through
// shared_ptr.
struct BufferedValue::Index {
    // Sorted by address because build pushes each start as it passes it, which is what lets end_of
    // binary-search.
    std::vector<const std::uint8_t*> starts;  // container markers, in the order of the bytes
    std::vector<const std::uint8_t*> ends;    // the byte after each container

    // Readers mostly walk containers in the order of the bytes: look just after the last one found first.
    mutable std::size_t hint = 0;

    // Tries the four slots after the last hit first, then falls back to lower_bound; nullptr means
    // `start` is not a container recorded here.
    const std::uint8_t* end_of(const std::uint8_t* start) const {
        for (std::size_t k = hint, stop = std::min(hint + 4, starts.size()); k < stop; ++k) {
            if (starts[k] == start) {
                hint = k + 1;
                return ends[k];
            }
        }
        auto it = std::lower_bound(starts.begin(), starts.end(), start);
        if (it == starts.end() || *it != start) return nullptr;
        hint = static_cast<std::size_t>(it - starts.begin()) + 1;
        return ends[hint - 1];
    }

    // Bytes already checked by read().
    static std::shared_ptr<const Index> build(const std::uint8_t* p, const std::uint8_t* end) {
        auto index = std::make_shared<Index>();
        struct Open {
            std::size_t slot;
            std::uint64_t left;
        };
        // One entry per container still being filled: its slot and how many child values are left,
        // counting each map key and value apart.
        std::vector<Open> open;
        while (p < end) {
            const std::uint8_t* start = p;
            const common::msgpack::Head h = checked_head(p, end);
            const bool container = h.family == common::msgpack::Family::Array || h.family == common::msgpack::Family::Map;
            // For [1, [2]] (92 01 91 02): 92 opens slot 0 with 2 left; 01 brings it to 1; 91 opens
            // slot 1 with 1 left; 02 closes slot 1 and then slot 0, both ending at byte 4.
            if (container) {
                p += h.header;
                index->starts.push_back(start);
                index->ends.push_back(nullptr);
                // An empty array or map has no children, so it ends right after its header and
                // then counts as one finished child of its parent.
                if (h.nested() > 0) {
                    open.push_back(Open{index->starts.size() - 1, h.nested()});
                    continue;
                }
                index->ends.back() = p;
            } else {
                p += h.scalar_length();
            }
            // Closes every container whose last child has just ended, innermost first; stops at
            // the first one that still has children left.
            while (!open.empty()) {
                if (--open.back().left > 0) break;
                index->ends[open.back().slot] = p;
                open.pop_back();
            }
            // Once nothing is open, the top-level value is complete; a scalar at the top ends the
            // walk after one step.
            if (open.empty()) break;
        }
        return index;
    }
};

BufferedValue BufferedValue::at(const std::uint8_t* p, const std::uint8_t* end,
                                const std::shared_ptr<const Index>& index) {
    // The bytes were checked by read(): every length and payload is there, so the head is decoded directly.
    using common::msgpack::Family;
    BufferedValue v;
    v.begin_ = p;
    const common::msgpack::Head h = checked_head(p, end);
    // `fixed` points at the head's fixed-width part (the integer, float or extension type byte);
    // `q` ends up just past the value's own payload.
    const std::uint8_t* fixed = p + h.header;
    const std::uint8_t* q = fixed + h.fixed;
    std::uint64_t nested = 0;
    // The kind of an integer keeps the width of its marker.
    static constexpr Kind kUnsigned[9] = {Kind::U8, Kind::U8, Kind::U16, Kind::U8, Kind::U32,
                                          Kind::U8, Kind::U8, Kind::U8, Kind::U64};
    static constexpr Kind kSigned[9] = {Kind::I8, Kind::I8, Kind::I16, Kind::I8, Kind::I32,
                                        Kind::I8, Kind::I8, Kind::I8, Kind::I64};
    switch (h.family) {
        case Family::UInt:
            v.kind_ = kUnsigned[h.fixed];
            // A fixint has no fixed part: its value is the marker byte itself.
            v.w_ = h.fixed == 0 ? h.marker : common::msgpack::load_be(fixed, h.fixed);
            break;
        case Family::Int:
            v.kind_ = kSigned[h.fixed];
            if (h.fixed == 0) {
                // A negative fixint is its marker read as int8, so 0xFF gives -1.
                v.w_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(h.marker)));
            } else {
                // For int 16 FF FE: load_be gives 0xFFFE, shift is 48, and the arithmetic right
                // shift of 0xFFFE000000000000 gives -2.
                const unsigned shift = 64 - 8 * h.fixed;  // sign-extended from its width
                const auto raw = static_cast<std::int64_t>(common::msgpack::load_be(fixed, h.fixed) << shift);
                v.w_ = static_cast<std::uint64_t>(raw >> shift);
            }
            break;
        case Family::F32: {
            const auto bits = static_cast<std::uint32_t>(common::msgpack::load_be(fixed, 4));
            // Stored widened to double bits so float_value() reads F32 and F64 the same way.
            v.w_ = std::bit_cast<std::uint64_t>(static_cast<double>(std::bit_cast<float>(bits)));
            v.kind_ = Kind::F32;
            break;
        }
        case Family::F64:
            v.w_ = common::msgpack::load_be(fixed, 8);
            v.kind_ = Kind::F64;
            break;
        case Family::Nil: v.kind_ = Kind::Unit; break;
        case Family::Bool:
            v.kind_ = Kind::Bool;
            // 0xC3 is the MessagePack true marker; 0xC2 (false) leaves b_ false.
            v.b_ = h.marker == 0xC3;
            break;
        case Family::Str:
        case Family::Bin:
        case Family::Ext:
            // The payload sits just before `q`, which is why bytes() and text() count back from
            // end_.
            v.len_ = static_cast<std::uint32_t>(h.size);
            q += h.size;
            if (h.family == Family::Ext) {
                v.kind_ = Kind::Newtype;
                // The extension's type byte is the one fixed byte after the header.
                v.ext_type_ = static_cast<std::int8_t>(fixed[0]);
            } else if (h.family == Family::Bin || utf8::validate(std::span(q - v.len_, v.len_))) {
                v.kind_ = Kind::Bytes;
            } else {
                v.kind_ = Kind::String;
            }
            break;
        case Family::Array:
            v.kind_ = Kind::Seq;
            v.w_ = h.size;
            nested = h.size;
            break;
        case Family::Map:
            v.kind_ = Kind::Map;
            v.w_ = h.size;
            nested = 2 * h.size;
            break;
        case Family::Reserved: break;  // never passes read()
    }
    // For a container the children start right after its header; for every other kind children_
    // equals end_.
    v.children_ = q;
    v.end_ = q;
    // Scalars end at `q`; only containers need their children stepped over, and only they keep the
    // index.
    if (nested > 0) {
        v.index_ = index;
        const std::uint8_t* known = index ? index->end_of(v.begin_) : nullptr;
        v.end_ = known ? known : skip_checked(q, end, nested);
    }
    return v;
}

BufferedValue BufferedValue::Cursor::next() {
    BufferedValue v = BufferedValue::at(p_, end_, index_);
    // The next sibling begins where this value's encoding ends; no check guards calling next()
    // when done() is already true.
    p_ = v.end_;
    --left_;
    return v;
}

DecodeResult<BufferedValue> BufferedValue::read(Reader& r) {
    const std::size_t start = r.position();
    // The whole value is checked here, so at() and the Index may later read heads without bounds
    // errors.
    if (auto st = skip_value(r); !st) return fail(std::move(st).error());
    const std::uint8_t* base = r.data().data();
    const std::uint8_t* begin = base + start;
    const std::uint8_t* end = base + r.position();
    std::shared_ptr<const Index> index;
    // Values of 512 bytes or fewer get no index, and their containers' ends are found by
    // skip_checked.
    if (static_cast<std::size_t>(end - begin) > kIndexThreshold) index = Index::build(begin, end);
    return at(begin, end, index);
}

DecodeResult<BufferedValue> BufferedValue::decode(std::span<const std::uint8_t> data, DecodeOptions options) {
    Reader r(data, options);
    return read(r);
}

std::string describe(const BufferedValue& v) {
    using K = BufferedValue::Kind;
    switch (v.kind()) {
        // Each integer kind goes through the accessor that matches its sign, so the described
        // number keeps its sign.
        case K::U8: case K::U16: case K::U32: case K::U64: return found::integer(v.unsigned_value());
        case K::I8: case K::I16: case K::I32: case K::I64: return found::integer(v.signed_value());
        case K::F32: case K::F64: return found::floating(v.float_value());
        case K::Unit: return std::string(found::kUnit);
        case K::Bool: return found::boolean(v.bool_value());
        case K::String: return found::string(v.text());
        case K::Bytes: return std::string(found::kBytes);
        case K::Seq: return std::string(found::kSequence);
        case K::Map: return std::string(found::kMap);
        case K::Newtype: return std::string(found::kNewtype);
    }
    // Reached only for a Kind value outside the enumerators.
    return {};
}

DecodeResult<std::uint64_t> buffered_uint(const BufferedValue& v, std::uint64_t max, std::string_view name) {
    if (v.is_unsigned()) {
        // Signed kinds are accepted too: with max 255, I8 -1 and I16 300 are refused as invalid
        // values, I16 200 gives 200.
        if (v.unsigned_value() > max) return fail(invalid_value(describe(v), name));
        return v.unsigned_value();
    }
    if (v.is_signed()) {
        if (v.signed_value() < 0 || static_cast<std::uint64_t>(v.signed_value()) > max) {
            return fail(invalid_value(describe(v), name));
        }
        return static_cast<std::uint64_t>(v.signed_value());
    }
    return fail(invalid_type(describe(v), name));
}

DecodeResult<float> buffered_f32(const BufferedValue& v) {
    // Every integer kind is accepted and converted, so large 64-bit values are rounded to the
    // nearest float.
    if (v.is_unsigned()) return static_cast<float>(v.unsigned_value());
    if (v.is_signed()) return static_cast<float>(v.signed_value());
    if (v.is_float()) return static_cast<float>(v.float_value());
    return fail(invalid_type(describe(v), "f32"));
}

DecodeResult<bool> buffered_bool(const BufferedValue& v) {
    if (v.kind() == BufferedValue::Kind::Bool) return v.bool_value();
    return fail(invalid_type(describe(v), "a boolean"));
}

DecodeResult<std::string> buffered_string(const BufferedValue& v) {
    if (v.kind() == BufferedValue::Kind::String) return std::string(v.text());
    if (v.kind() == BufferedValue::Kind::Bytes) {
        if (utf8::validate(v.bytes())) return fail(invalid_value(found::kBytes, "a string"));
        return std::string(v.text());
    }
    return fail(invalid_type(describe(v), "a string"));
}

DecodeResult<BytesMut> buffered_bytes(const BufferedValue& v) {
    using K = BufferedValue::Kind;
    if (v.kind() == K::Bytes || v.kind() == K::String) return BytesMut(v.bytes().begin(), v.bytes().end());
    if (v.kind() == K::Seq) {
        BytesMut out;
        // The reserve is capped at 4096 so a large declared count does not allocate more up front;
        // the vector still grows past it.
        out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(v.size(), 4096)));
        for (auto c = v.items(); !c.done();) {
            // Each item must be an integer in 0..255; the first that is not ends the read with its
            // error.
            auto b = buffered_uint(c.next(), 255, "u8");
            if (!b) return fail(std::move(b).error());
            out.push_back(static_cast<std::uint8_t>(*b));
        }
        return out;
    }
    return fail(invalid_type(describe(v), "byte array"));
}

namespace {

DecodeResult<std::size_t> variant_by_name(const BufferedValue& v, std::span<const std::string_view> variants) {
    for (std::size_t k = 0; k < variants.size(); ++k) {
        if (variants[k] == v.text()) return k;
    }
    // Bytes that name no variant are shown through utf8::lossy in the error, since they may not be
    // UTF-8.
    if (v.kind() == BufferedValue::Kind::String) return fail(unknown_variant(v.text(), variants));
    return fail(unknown_variant(utf8::lossy(v.bytes()), variants));
}

}  // namespace

DecodeResult<std::size_t> buffered_variant_id(const BufferedValue& v, std::span<const std::string_view> variants) {
    using K = BufferedValue::Kind;
    switch (v.kind()) {
        case K::String:
        case K::Bytes: return variant_by_name(v, variants);
        // U16, U32 and every signed kind fall to the default branch and are refused as the wrong
        // type, not range-checked.
        case K::U8:
        case K::U64:
            if (v.unsigned_value() >= variants.size()) {
                return fail(invalid_value(describe(v), variant_index(variants.size())));
            }
            return static_cast<std::size_t>(v.unsigned_value());
        default: return fail(invalid_type(describe(v), "variant identifier"));
    }
}

DecodeResult<std::size_t> buffered_unit_enum(const BufferedValue& v, std::span<const std::string_view> variants) {
    using K = BufferedValue::Kind;
    // Unlike buffered_variant_id, Bytes is refused here as the wrong type; only a map key may be
    // bytes or an index.
    if (v.kind() == K::String) return variant_by_name(v, variants);
    if (v.kind() != K::Map) return fail(invalid_type(describe(v), "string or map"));
    if (v.size() != 1) return fail(invalid_value(found::kMap, "map with a single key"));
    auto c = v.items();
    // The single entry is read as key then value, the order Cursor gives for maps.
    BufferedValue key = c.next();
    BufferedValue value = c.next();
    auto idx = buffered_variant_id(key, variants);
    if (!idx) return idx;
    // A unit variant's content may be nil or an empty map; anything else is refused expecting
    // "unit".
    if (value.kind() == K::Unit || (value.kind() == K::Map && value.size() == 0)) return idx;
    return fail(invalid_type(describe(value), "unit"));
}

}  // namespace vask::common::protocol
