#include "vask/common/protocol/buffered_value.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "vask/common/utf8.h"

namespace vask::common::protocol {

namespace {

std::uint64_t be(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < n; ++k) v = (v << 8) | p[k];
    return v;
}

// Steps over `pending` values of bytes already checked by BufferedValue::read.
const std::uint8_t* skip_checked(const std::uint8_t* p, std::uint64_t pending) {
    while (pending > 0) {
        --pending;
        const std::uint8_t m = *p++;
        if (m <= 0x7F || m >= 0xE0 || m == 0xC0 || m == 0xC2 || m == 0xC3) continue;
        if (m <= 0x8F) { pending += 2u * (m & 0x0F); continue; }
        if (m <= 0x9F) { pending += m & 0x0F; continue; }
        if (m <= 0xBF) { p += m & 0x1F; continue; }
        switch (m) {
            case 0xC4: case 0xD9: p += 1 + be(p, 1); break;
            case 0xC5: case 0xDA: p += 2 + be(p, 2); break;
            case 0xC6: case 0xDB: p += 4 + be(p, 4); break;
            case 0xC7: p += 2 + be(p, 1); break;
            case 0xC8: p += 3 + be(p, 2); break;
            case 0xC9: p += 5 + be(p, 4); break;
            case 0xCC: case 0xD0: p += 1; break;
            case 0xCD: case 0xD1: p += 2; break;
            case 0xCA: case 0xCE: case 0xD2: p += 4; break;
            case 0xCB: case 0xCF: case 0xD3: p += 8; break;
            case 0xD4: p += 2; break;
            case 0xD5: p += 3; break;
            case 0xD6: p += 5; break;
            case 0xD7: p += 9; break;
            case 0xD8: p += 17; break;
            case 0xDC: pending += be(p, 2); p += 2; break;
            case 0xDD: pending += be(p, 4); p += 4; break;
            case 0xDE: pending += 2 * be(p, 2); p += 2; break;
            case 0xDF: pending += 2 * be(p, 4); p += 4; break;
            default: break;  // 0xC1 never passes BufferedValue::read
        }
    }
    return p;
}

// Values at most this long are walked without an index: stepping over them again costs less than building one.
constexpr std::size_t kIndexThreshold = 512;

}  // namespace

struct BufferedValue::Index {
    std::vector<const std::uint8_t*> starts;  // container markers, in the order of the bytes
    std::vector<const std::uint8_t*> ends;    // the byte after each container

    // Readers mostly walk containers in the order of the bytes: look just after the last one found first.
    mutable std::size_t hint = 0;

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
        std::vector<Open> open;
        while (p < end) {
            const std::uint8_t* start = p;
            std::uint64_t children = 0;
            bool container = false;
            const std::uint8_t m = *p;
            if ((m >= 0x80 && m <= 0x9F) || (m >= 0xDC && m <= 0xDF)) {
                container = true;
                p += 1;
                if (m <= 0x8F) {
                    children = 2u * (m & 0x0F);
                } else if (m <= 0x9F) {
                    children = m & 0x0F;
                } else {
                    const std::size_t n = (m == 0xDC || m == 0xDE) ? 2 : 4;
                    children = be(p, n);
                    if (m >= 0xDE) children *= 2;
                    p += n;
                }
            } else {
                p = skip_checked(p, 1);
            }
            if (container) {
                index->starts.push_back(start);
                index->ends.push_back(nullptr);
                if (children > 0) {
                    open.push_back(Open{index->starts.size() - 1, children});
                    continue;
                }
                index->ends.back() = p;
            }
            while (!open.empty()) {
                if (--open.back().left > 0) break;
                index->ends[open.back().slot] = p;
                open.pop_back();
            }
            if (open.empty()) break;
        }
        return index;
    }
};

BufferedValue BufferedValue::at(const std::uint8_t* p, const std::uint8_t* /*end*/,
                                const std::shared_ptr<const Index>& index) {
    // The bytes were checked by read(): every length and payload is there, so the header is decoded directly.
    BufferedValue v;
    v.begin_ = p;
    const std::uint8_t m = *p++;
    auto take_payload = [&](std::size_t len_bytes) {
        const auto n = static_cast<std::size_t>(be(p, len_bytes));
        p += len_bytes;
        v.len_ = static_cast<std::uint32_t>(n);
        p += n;
    };
    auto str_kind = [&] { v.kind_ = utf8::validate(std::span(p - v.len_, v.len_)) ? Kind::Bytes : Kind::String; };
    auto set_signed = [&](std::int64_t x) { v.w_ = static_cast<std::uint64_t>(x); };
    std::uint64_t pending = 0;  // values inside a container
    if (m <= 0x7F) {
        v.kind_ = Kind::U8;
        v.w_ = m;
    } else if (m <= 0x8F) {
        v.kind_ = Kind::Map;
        v.w_ = m & 0x0F;
        pending = 2 * v.w_;
    } else if (m <= 0x9F) {
        v.kind_ = Kind::Seq;
        v.w_ = m & 0x0F;
        pending = v.w_;
    } else if (m <= 0xBF) {
        v.len_ = m & 0x1F;
        p += m & 0x1F;
        str_kind();
    } else if (m >= 0xE0) {
        v.kind_ = Kind::I8;
        set_signed(static_cast<std::int8_t>(m));
    } else {
        switch (m) {
            case 0xC0: v.kind_ = Kind::Unit; break;
            case 0xC2:
            case 0xC3: v.kind_ = Kind::Bool; v.b_ = m == 0xC3; break;
            case 0xC4: take_payload(1); v.kind_ = Kind::Bytes; break;
            case 0xC5: take_payload(2); v.kind_ = Kind::Bytes; break;
            case 0xC6: take_payload(4); v.kind_ = Kind::Bytes; break;
            case 0xC7:
            case 0xC8:
            case 0xC9: {
                const std::size_t len_bytes = std::size_t{1} << (m - 0xC7);
                const auto n = static_cast<std::size_t>(be(p, len_bytes));
                p += len_bytes;
                v.ext_type_ = static_cast<std::int8_t>(*p++);
                v.len_ = static_cast<std::uint32_t>(n);
                p += n;
                v.kind_ = Kind::Newtype;
                break;
            }
            case 0xCA: {
                auto bits = static_cast<std::uint32_t>(be(p, 4));
                float f;
                std::memcpy(&f, &bits, 4);
                v.w_ = std::bit_cast<std::uint64_t>(static_cast<double>(f));
                p += 4;
                v.kind_ = Kind::F32;
                break;
            }
            case 0xCB: {
                std::uint64_t bits = be(p, 8);
                v.w_ = bits;
                p += 8;
                v.kind_ = Kind::F64;
                break;
            }
            case 0xCC: v.w_ = be(p, 1); p += 1; v.kind_ = Kind::U8; break;
            case 0xCD: v.w_ = be(p, 2); p += 2; v.kind_ = Kind::U16; break;
            case 0xCE: v.w_ = be(p, 4); p += 4; v.kind_ = Kind::U32; break;
            case 0xCF: v.w_ = be(p, 8); p += 8; v.kind_ = Kind::U64; break;
            case 0xD0: set_signed(static_cast<std::int8_t>(be(p, 1))); p += 1; v.kind_ = Kind::I8; break;
            case 0xD1: set_signed(static_cast<std::int16_t>(be(p, 2))); p += 2; v.kind_ = Kind::I16; break;
            case 0xD2: set_signed(static_cast<std::int32_t>(be(p, 4))); p += 4; v.kind_ = Kind::I32; break;
            case 0xD3: set_signed(static_cast<std::int64_t>(be(p, 8))); p += 8; v.kind_ = Kind::I64; break;
            case 0xD4:
            case 0xD5:
            case 0xD6:
            case 0xD7:
            case 0xD8: {
                const std::size_t n = std::size_t{1} << (m - 0xD4);
                v.ext_type_ = static_cast<std::int8_t>(*p++);
                v.len_ = static_cast<std::uint32_t>(n);
                p += n;
                v.kind_ = Kind::Newtype;
                break;
            }
            case 0xD9: take_payload(1); str_kind(); break;
            case 0xDA: take_payload(2); str_kind(); break;
            case 0xDB: take_payload(4); str_kind(); break;
            case 0xDC: v.w_ = be(p, 2); p += 2; v.kind_ = Kind::Seq; pending = v.w_; break;
            case 0xDD: v.w_ = be(p, 4); p += 4; v.kind_ = Kind::Seq; pending = v.w_; break;
            case 0xDE: v.w_ = be(p, 2); p += 2; v.kind_ = Kind::Map; pending = 2 * v.w_; break;
            case 0xDF: v.w_ = be(p, 4); p += 4; v.kind_ = Kind::Map; pending = 2 * v.w_; break;
            default: break;  // 0xC1 never passes read()
        }
    }
    v.children_ = p;
    v.end_ = p;
    if (pending > 0) {
        v.index_ = index;
        const std::uint8_t* known = index ? index->end_of(v.begin_) : nullptr;
        v.end_ = known ? known : skip_checked(p, pending);
    }
    return v;
}

BufferedValue BufferedValue::Cursor::next() {
    BufferedValue v = BufferedValue::at(p_, end_, index_);
    p_ = v.end_;
    --left_;
    return v;
}

DecodeResult<BufferedValue> BufferedValue::read(Reader& r) {
    const std::size_t start = r.position();
    if (auto st = skip_value(r); !st) return fail(std::move(st).error());
    const std::uint8_t* base = r.data().data();
    const std::uint8_t* begin = base + start;
    const std::uint8_t* end = base + r.position();
    std::shared_ptr<const Index> index;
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
    return {};
}

DecodeResult<std::uint64_t> buffered_uint(const BufferedValue& v, std::uint64_t max, std::string_view name) {
    if (v.is_unsigned()) {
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
        out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(v.size(), 4096)));
        for (auto c = v.items(); !c.done();) {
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
    if (v.kind() == BufferedValue::Kind::String) return fail(unknown_variant(v.text(), variants));
    return fail(unknown_variant(utf8::lossy(v.bytes()), variants));
}

}  // namespace

DecodeResult<std::size_t> buffered_variant_id(const BufferedValue& v, std::span<const std::string_view> variants) {
    using K = BufferedValue::Kind;
    switch (v.kind()) {
        case K::String:
        case K::Bytes: return variant_by_name(v, variants);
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
    if (v.kind() == K::String) return variant_by_name(v, variants);
    if (v.kind() != K::Map) return fail(invalid_type(describe(v), "string or map"));
    if (v.size() != 1) return fail(invalid_value(found::kMap, "map with a single key"));
    auto c = v.items();
    BufferedValue key = c.next();
    BufferedValue value = c.next();
    auto idx = buffered_variant_id(key, variants);
    if (!idx) return idx;
    if (value.kind() == K::Unit || (value.kind() == K::Map && value.size() == 0)) return idx;
    return fail(invalid_type(describe(value), "unit"));
}

}  // namespace vask::common::protocol
