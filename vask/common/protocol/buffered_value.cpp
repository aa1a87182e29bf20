#include "vask/common/protocol/buffered_value.h"

#include <cmath>
#include <cstring>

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

}  // namespace

BufferedValue BufferedValue::at(const std::uint8_t* p, const std::uint8_t* end) {
    BufferedValue v;
    v.begin_ = p;
    Reader r(std::span<const std::uint8_t>(p, static_cast<std::size_t>(end - p)), DecodeOptions{kNoDepthLimit});
    auto t = r.read_token();  // checked before: cannot fail
    const std::uint8_t m = t->marker;
    v.children_ = p + r.position();
    v.end_ = v.children_;
    switch (t->family) {
        case Family::UInt:
            v.u_ = t->u;
            v.kind_ = (m <= 0xCC) ? Kind::U8 : m == 0xCD ? Kind::U16 : m == 0xCE ? Kind::U32 : Kind::U64;
            break;
        case Family::Int:
            v.i_ = t->i;
            v.kind_ = (m >= 0xE0 || m == 0xD0) ? Kind::I8 : m == 0xD1 ? Kind::I16 : m == 0xD2 ? Kind::I32 : Kind::I64;
            break;
        case Family::F32: v.f_ = t->f; v.kind_ = Kind::F32; break;
        case Family::F64: v.f_ = t->f; v.kind_ = Kind::F64; break;
        case Family::Nil: v.kind_ = Kind::Unit; break;
        case Family::Bool: v.b_ = t->b; v.kind_ = Kind::Bool; break;
        case Family::Str:
            v.payload_ = t->bytes;
            v.kind_ = utf8::validate(t->bytes) ? Kind::Bytes : Kind::String;
            break;
        case Family::Bin: v.payload_ = t->bytes; v.kind_ = Kind::Bytes; break;
        case Family::Ext:
            v.payload_ = t->bytes;
            v.ext_type_ = t->ext_type;
            v.kind_ = Kind::Newtype;
            break;
        case Family::Array:
            v.count_ = t->u;
            v.kind_ = Kind::Seq;
            v.end_ = skip_checked(v.children_, t->u);
            break;
        case Family::Map:
            v.count_ = t->u;
            v.kind_ = Kind::Map;
            v.end_ = skip_checked(v.children_, 2 * t->u);
            break;
        case Family::Reserved: break;
    }
    return v;
}

BufferedValue BufferedValue::Cursor::next() {
    BufferedValue v = BufferedValue::at(p_, end_);
    p_ = v.end_;
    --left_;
    return v;
}

DecodeResult<BufferedValue> BufferedValue::read(Reader& r) {
    const std::size_t start = r.position();
    if (auto st = skip_value(r); !st) return fail(std::move(st).error());
    const std::uint8_t* base = r.data().data();
    return at(base + start, base + r.position());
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
