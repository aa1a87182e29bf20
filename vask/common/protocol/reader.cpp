#include "vask/common/protocol/reader.h"

#include <cstring>
#include <vector>

#include "vask/common/utf8.h"

namespace vask::common::protocol {

Family family_of(std::uint8_t m) {
    if (m <= 0x7F) return Family::UInt;
    if (m <= 0x8F) return Family::Map;
    if (m <= 0x9F) return Family::Array;
    if (m <= 0xBF) return Family::Str;
    if (m >= 0xE0) return Family::Int;
    switch (m) {
        case 0xC0: return Family::Nil;
        case 0xC1: return Family::Reserved;
        case 0xC2:
        case 0xC3: return Family::Bool;
        case 0xC4:
        case 0xC5:
        case 0xC6: return Family::Bin;
        case 0xC7:
        case 0xC8:
        case 0xC9: return Family::Ext;
        case 0xCA: return Family::F32;
        case 0xCB: return Family::F64;
        case 0xCC:
        case 0xCD:
        case 0xCE:
        case 0xCF: return Family::UInt;
        case 0xD0:
        case 0xD1:
        case 0xD2:
        case 0xD3: return Family::Int;
        case 0xD4:
        case 0xD5:
        case 0xD6:
        case 0xD7:
        case 0xD8: return Family::Ext;
        case 0xD9:
        case 0xDA:
        case 0xDB: return Family::Str;
        case 0xDC:
        case 0xDD: return Family::Array;
        default: return Family::Map;  // 0xDE, 0xDF
    }
}

std::string describe(const Token& t) {
    switch (t.family) {
        case Family::UInt: return found::integer(t.u);
        case Family::Int: return found::integer(t.i);
        case Family::Nil: return std::string(found::kUnit);
        case Family::Bool: return found::boolean(t.b);
        case Family::F32:
        case Family::F64: return found::floating(t.f);
        case Family::Str:
            if (!utf8::validate(t.bytes)) {
                return found::string(std::string_view(reinterpret_cast<const char*>(t.bytes.data()), t.bytes.size()));
            }
            return std::string(found::kBytes);
        case Family::Bin: return std::string(found::kBytes);
        case Family::Array: return std::string(found::kSequence);
        case Family::Map: return std::string(found::kMap);
        case Family::Ext: return std::string(found::kNewtype);
        case Family::Reserved: break;
    }
    return "reserved marker";
}

DecodeResult<std::uint8_t> Reader::peek_marker() {
    if (pos_ >= data_.size()) return fail(RpcDecodeError::end_of_marker());
    std::uint8_t m = data_[pos_];
    if (m == 0xC1) {
        if (reserved_ == ReservedMarker::InvalidData) return fail(RpcDecodeError::invalid_marker_data());
        return fail(RpcDecodeError::wrong_marker(m));
    }
    return m;
}

DecodeResult<std::uint64_t> Reader::read_be(std::size_t n) {
    if (n > remaining()) return fail(RpcDecodeError::end_of_field());
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < n; ++k) v = (v << 8) | data_[pos_ + k];
    pos_ += n;
    return v;
}

DecodeResult<std::span<const std::uint8_t>> Reader::read_payload(std::uint64_t n) {
    if (n > remaining()) return fail(RpcDecodeError::end_of_payload());
    auto out = data_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
}

DecodeStatus Reader::enter() {
    if (depth_left_ <= 1) return fail(RpcDecodeError::depth_limit());
    if (depth_left_ != kNoDepthLimit) --depth_left_;
    return {};
}

DecodeResult<Token> Reader::read_token() {
    auto pm = peek_marker();
    if (!pm) return fail(std::move(pm).error());
    const std::uint8_t m = *pm;
    ++pos_;
    Token t;
    t.marker = m;
    t.family = family_of(m);
    auto be = [&](std::size_t n, std::uint64_t& out) -> DecodeStatus {
        auto v = read_be(n);
        if (!v) return fail(std::move(v).error());
        out = *v;
        return {};
    };
    auto payload = [&](std::uint64_t n) -> DecodeStatus {
        auto p = read_payload(n);
        if (!p) return fail(std::move(p).error());
        t.bytes = *p;
        return {};
    };
    std::uint64_t raw = 0;
    DecodeStatus st;
    switch (t.family) {
        case Family::UInt:
            if (m <= 0x7F) {
                t.u = m;
            } else {
                st = be(std::size_t{1} << (m - 0xCC), t.u);
            }
            break;
        case Family::Int:
            if (m >= 0xE0) {
                t.i = static_cast<std::int8_t>(m);
            } else {
                std::size_t n = std::size_t{1} << (m - 0xD0);
                st = be(n, raw);
                if (st) {
                    switch (n) {
                        case 1: t.i = static_cast<std::int8_t>(raw); break;
                        case 2: t.i = static_cast<std::int16_t>(raw); break;
                        case 4: t.i = static_cast<std::int32_t>(raw); break;
                        default: t.i = static_cast<std::int64_t>(raw); break;
                    }
                }
            }
            break;
        case Family::Nil: break;
        case Family::Bool: t.b = m == 0xC3; break;
        case Family::F32:
            st = be(4, raw);
            if (st) {
                auto bits = static_cast<std::uint32_t>(raw);
                float fv;
                std::memcpy(&fv, &bits, 4);
                t.f = fv;
            }
            break;
        case Family::F64:
            st = be(8, raw);
            if (st) std::memcpy(&t.f, &raw, 8);
            break;
        case Family::Str:
            if (m >= 0xA0 && m <= 0xBF) {
                raw = m & 0x1F;
            } else {
                st = be(std::size_t{1} << (m - 0xD9), raw);
            }
            if (st) st = payload(raw);
            break;
        case Family::Bin:
            st = be(std::size_t{1} << (m - 0xC4), raw);
            if (st) st = payload(raw);
            break;
        case Family::Ext: {
            std::uint64_t type = 0;
            if (m >= 0xD4 && m <= 0xD8) {
                raw = std::uint64_t{1} << (m - 0xD4);
            } else {
                st = be(std::size_t{1} << (m - 0xC7), raw);
            }
            if (st) st = be(1, type);
            if (st) {
                t.ext_type = static_cast<std::int8_t>(type);
                st = payload(raw);
            }
            break;
        }
        case Family::Array:
            if (m <= 0x9F) {
                t.u = m & 0x0F;
            } else {
                st = be(m == 0xDC ? 2 : 4, t.u);
            }
            break;
        case Family::Map:
            if (m <= 0x8F) {
                t.u = m & 0x0F;
            } else {
                st = be(m == 0xDE ? 2 : 4, t.u);
            }
            break;
        case Family::Reserved: break;  // refused by peek_marker
    }
    if (!st) return fail(std::move(st).error());
    return t;
}

DecodeStatus skip_value(Reader& r) {
    // The same refusals as reading each value with read_token, without building tokens: this runs over every
    // byte of each buffered value.
    const std::uint8_t* d = r.data_.data();
    const std::size_t size = r.data_.size();
    std::size_t& pos = r.pos_;
    auto be = [&](std::size_t n) {
        std::uint64_t v = 0;
        for (std::size_t k = 0; k < n; ++k) v = (v << 8) | d[pos + k];
        pos += n;
        return v;
    };
    // Remaining values of each open container (maps count keys and values).
    std::vector<std::uint64_t> open;
    for (;;) {
        if (pos >= size) return fail(RpcDecodeError::end_of_marker());
        const std::uint8_t m = d[pos];
        bool container = false;
        std::uint64_t children = 0;
        if (m <= 0x7F || m >= 0xE0 || m == 0xC0 || m == 0xC2 || m == 0xC3) {
            ++pos;
        } else if (m <= 0x8F) {
            ++pos;
            container = true;
            children = 2u * (m & 0x0F);
        } else if (m <= 0x9F) {
            ++pos;
            container = true;
            children = m & 0x0F;
        } else if (m <= 0xBF) {
            ++pos;
            const std::size_t n = m & 0x1F;
            if (n > size - pos) return fail(RpcDecodeError::end_of_payload());
            pos += n;
        } else {
            if (m == 0xC1) {
                if (r.reserved_ == ReservedMarker::InvalidData) return fail(RpcDecodeError::invalid_marker_data());
                return fail(RpcDecodeError::wrong_marker(m));
            }
            ++pos;
            std::size_t field = 0;   // bytes of the fixed-size part after the marker
            std::size_t length = 0;  // bytes of a length that precedes a payload
            bool ext_type = false;
            switch (m) {
                case 0xC4: case 0xD9: length = 1; break;
                case 0xC5: case 0xDA: length = 2; break;
                case 0xC6: case 0xDB: length = 4; break;
                case 0xC7: length = 1; ext_type = true; break;
                case 0xC8: length = 2; ext_type = true; break;
                case 0xC9: length = 4; ext_type = true; break;
                case 0xCC: case 0xD0: field = 1; break;
                case 0xCD: case 0xD1: field = 2; break;
                case 0xCA: case 0xCE: case 0xD2: field = 4; break;
                case 0xCB: case 0xCF: case 0xD3: field = 8; break;
                case 0xD4: case 0xD5: case 0xD6: case 0xD7: case 0xD8: {
                    if (size - pos < 1) return fail(RpcDecodeError::end_of_field());
                    ++pos;
                    const std::size_t n = std::size_t{1} << (m - 0xD4);
                    if (n > size - pos) return fail(RpcDecodeError::end_of_payload());
                    pos += n;
                    container = true;
                    break;
                }
                case 0xDC: case 0xDE: field = 2; container = true; break;
                case 0xDD: case 0xDF: field = 4; container = true; break;
                default: break;
            }
            if (field > 0) {
                if (field > size - pos) return fail(RpcDecodeError::end_of_field());
                const std::uint64_t v = be(field);
                if (container) children = (m == 0xDE || m == 0xDF) ? 2 * v : v;
            } else if (length > 0) {
                if (length > size - pos) return fail(RpcDecodeError::end_of_field());
                const std::uint64_t n = be(length);
                if (ext_type) {
                    if (size - pos < 1) return fail(RpcDecodeError::end_of_field());
                    ++pos;
                    container = true;
                }
                if (n > size - pos) return fail(RpcDecodeError::end_of_payload());
                pos += static_cast<std::size_t>(n);
            }
        }
        if (container) {
            if (auto st = r.enter(); !st) return st;
            if (children > 0) {
                open.push_back(children);
                continue;
            }
            r.leave();
        }
        while (!open.empty()) {
            if (--open.back() > 0) break;
            open.pop_back();
            r.leave();
        }
        if (open.empty()) return {};
    }
}

DecodeResult<std::uint64_t> read_uint(Reader& r, std::uint64_t max, std::string_view name) {
    auto m = r.peek_marker();
    if (!m) return fail(std::move(m).error());
    switch (family_of(*m)) {
        case Family::UInt:
        case Family::Int:
        case Family::Nil:
        case Family::Bool:
        case Family::F32:
        case Family::F64: break;
        default: return fail(RpcDecodeError::wrong_marker(*m));
    }
    auto t = r.read_token();
    if (!t) return fail(std::move(t).error());
    if (t->family == Family::UInt) {
        if (t->u > max) return fail(invalid_value(found::integer(t->u), name));
        return t->u;
    }
    if (t->family == Family::Int) {
        if (t->i < 0 || static_cast<std::uint64_t>(t->i) > max) return fail(invalid_value(found::integer(t->i), name));
        return static_cast<std::uint64_t>(t->i);
    }
    return fail(invalid_type(describe(*t), name));
}

namespace {

// Refuses a value of the wrong kind with the invalid-type error; an array, map or extension takes a nesting
// level first, so that an exhausted budget is reported before the type.
RpcDecodeError refuse(Reader& r, const Token& t, std::string_view expected) {
    if (t.family == Family::Array || t.family == Family::Map || t.family == Family::Ext) {
        if (auto st = r.enter(); !st) return std::move(st).error();
        r.leave();
    }
    return invalid_type(describe(t), expected);
}

std::string_view as_text(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

DecodeResult<std::string> read_string(Reader& r) {
    auto t = r.read_token();
    if (!t) return fail(std::move(t).error());
    if (t->family == Family::Str) {
        if (auto bad = utf8::validate(t->bytes)) return fail(RpcDecodeError::invalid_utf8(bad->to_string()));
        return std::string(as_text(t->bytes));
    }
    if (t->family == Family::Bin) {
        if (utf8::validate(t->bytes)) return fail(invalid_value(found::kBytes, "a string"));
        return std::string(as_text(t->bytes));
    }
    return fail(refuse(r, *t, "a string"));
}

DecodeResult<BytesMut> read_bytes(Reader& r) {
    auto t = r.read_token();
    if (!t) return fail(std::move(t).error());
    if (t->family == Family::Bin || t->family == Family::Str) return BytesMut(t->bytes.begin(), t->bytes.end());
    if (t->family == Family::Array) {
        if (auto st = r.enter(); !st) return fail(std::move(st).error());
        BytesMut out;
        out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(t->u, 4096)));
        for (std::uint64_t k = 0; k < t->u; ++k) {
            auto b = read_uint(r, 255, "u8");
            if (!b) return fail(std::move(b).error());
            out.push_back(static_cast<std::uint8_t>(*b));
        }
        r.leave();
        return out;
    }
    return fail(refuse(r, *t, "byte array"));
}

DecodeResult<bool> read_nil(Reader& r) {
    auto m = r.peek_marker();
    if (!m) return fail(std::move(m).error());
    if (*m == 0xC0) {
        (void)r.read_token();
        return true;
    }
    if (r.bin_elements) {
        auto t = r.read_token();
        if (!t) return fail(std::move(t).error());
        return fail(invalid_type(describe(*t), "option"));
    }
    return false;
}

DecodeResult<std::size_t> read_variant_id(Reader& r, std::span<const std::string_view> variants) {
    auto t = r.read_token();
    if (!t) return fail(std::move(t).error());
    switch (t->family) {
        case Family::Str:
        case Family::Bin: {
            std::string_view name = as_text(t->bytes);
            for (std::size_t k = 0; k < variants.size(); ++k) {
                if (variants[k] == name) return k;
            }
            if (t->family == Family::Str) {
                if (auto bad = utf8::validate(t->bytes)) return fail(RpcDecodeError::invalid_utf8(bad->to_string()));
                return fail(unknown_variant(name, variants));
            }
            return fail(unknown_variant(utf8::lossy(t->bytes), variants));
        }
        case Family::UInt:
            if (t->u >= variants.size()) return fail(invalid_value(found::integer(t->u), variant_index(variants.size())));
            return static_cast<std::size_t>(t->u);
        default: return fail(refuse(r, *t, "variant identifier"));
    }
}

DecodeResult<std::size_t> read_unit_enum(Reader& r, std::span<const std::string_view> variants) {
    auto m = r.peek_marker();
    if (!m) return fail(std::move(m).error());
    if (family_of(*m) != Family::Map) return read_variant_id(r, variants);
    auto t = r.read_token();
    if (!t) return fail(std::move(t).error());
    if (t->u != 1) return fail(RpcDecodeError::length_mismatch(t->u));
    auto idx = read_variant_id(r, variants);
    if (!idx) return idx;
    auto v = r.peek_marker();
    if (!v) return fail(std::move(v).error());
    if (*v != 0xC0) return fail(RpcDecodeError::wrong_marker(*v));
    (void)r.read_token();
    return idx;
}

}  // namespace vask::common::protocol

namespace vask::common::protocol::detail {

BytesMut bin_as_integers(std::span<const std::uint8_t> bin) {
    BytesMut out;
    out.reserve(bin.size() * 2);
    for (std::uint8_t b : bin) {
        if (b >= 0x80) out.push_back(0xCC);
        out.push_back(b);
    }
    return out;
}

DecodeResult<Token> read_key_token(Reader& r) { return r.read_token(); }

RpcDecodeError refuse_key(Reader& r, const Token& t) { return refuse_as(r, t, "field identifier"); }

RpcDecodeError refuse_as(Reader& r, const Token& t, std::string_view expected) {
    if (t.family == Family::Array || t.family == Family::Map || t.family == Family::Ext) {
        if (auto st = r.enter(); !st) return std::move(st).error();
        r.leave();
    }
    return invalid_type(describe(t), expected);
}

}  // namespace vask::common::protocol::detail
