/*
 * Reads room protocol values straight from a Reader's cursor and words every refusal. Each reader
 * takes one token, or peeks a marker first, checks the token's family, and then either converts it
 * or builds an error from errors.h, with describe turning the refused token into the "found" text.
 * Arrays, maps and extensions are charged against the reader's nesting budget through enter and
 * leave, even when they are only refused, so an exhausted budget is reported ahead of a type
 * error. The detail functions at the end are out-of-line helpers that the templates in
 * reader_impl.h call.
 */
#include "vask/common/protocol/reader.h"

#include "vask/common/msgpack/writer.h"
#include "vask/common/utf8.h"

namespace vask::common::protocol {

std::string describe(const Token& t) {
    switch (t.family) {
        case Family::UInt: return found::integer(t.u);
        case Family::Int: return found::integer(t.i);
        case Family::Nil: return std::string(found::kUnit);
        case Family::Bool: return found::boolean(t.b);
        case Family::F32:
        case Family::F64: return found::floating(t.f);
        case Family::Str:
            // A str is shown as its text only when utf8::validate finds nothing wrong; a str
            // holding invalid UTF-8 is described like a bin, as "byte array".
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
    // Reserved leaves the switch and gets its own text here, as would any family not listed above.
    return "reserved marker";
}

DecodeStatus skip_value(Reader& r) {
    common::msgpack::CheckedNesting rules = r.nesting();
    // The codec's skipper advances `at` past the whole value. The cursor is moved only after
    // success, so on a fault the reader stays at the start of the value.
    std::uint64_t at = r.in_.position();
    if (auto fault = common::msgpack::skip_value(r.in_.data(), at, rules)) {
        return fail(RpcDecodeError::from(*fault, 0, r.reserved_));
    }
    r.in_.seek(static_cast<std::size_t>(at));
    return {};
}

DecodeResult<std::uint64_t> read_uint(Reader& r, std::uint64_t max, std::string_view name) {
    // Peeking first lets str, bin, array, map and extension markers be refused as wrong markers
    // without consuming anything. The scalar families are read whole and then judged by value.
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
    // With max 255, uint 300 is refused as an invalid value "integer `300`" expecting `name`. A
    // signed -1 is refused in the same way, and a signed 7 is accepted as 7.
    if (t->family == Family::UInt) {
        if (t->u > max) return fail(invalid_value(found::integer(t->u), name));
        return t->u;
    }
    if (t->family == Family::Int) {
        if (t->i < 0 || static_cast<std::uint64_t>(t->i) > max) return fail(invalid_value(found::integer(t->i), name));
        return static_cast<std::uint64_t>(t->i);
    }
    // Nil, bool and both float widths end here and are refused as an invalid type, described
    // through describe.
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
    // A str must hold valid UTF-8. A bin is accepted only if its bytes are valid UTF-8; otherwise
    // it is refused as an invalid value "byte array", not as a UTF-8 error.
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
    // In the array form each element must be an integer in 0..255, read through read_uint, and the
    // array takes one nesting level. For example, [1, 256] fails on its second element. The
    // advance reservation is capped at 4096 bytes, whatever count the header declares.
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
    // In a reader over the bytes of a bin, every element is a small integer. A non-nil value there
    // is therefore refused as an invalid type expecting "option", instead of being left for the
    // inner type's rule.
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
            // Names are compared byte for byte before any UTF-8 check, so a matching name is
            // accepted from a str or a bin alike. For an unmatched str, invalid UTF-8 is reported
            // ahead of "unknown variant". An unmatched bin is named through utf8::lossy.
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
            // With three variants, index 3 is refused as an invalid value expecting "variant index
            // 0 <= i < 3". Signed integer forms fall to the default case and are refused as an
            // invalid type.
            if (t->u >= variants.size()) return fail(invalid_value(found::integer(t->u), variant_index(variants.size())));
            return static_cast<std::size_t>(t->u);
        default: return fail(refuse(r, *t, "variant identifier"));
    }
}

DecodeResult<std::size_t> read_unit_enum(Reader& r, std::span<const std::string_view> variants) {
    auto m = r.peek_marker();
    if (!m) return fail(std::move(m).error());
    // The map form is not entered and takes no nesting level. Its count must be exactly 1, and its
    // value must be exactly the nil marker 0xC0. Any other value is refused as a wrong marker
    // without being consumed.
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
    // Each byte becomes at most two bytes: one positive fixint below 128, otherwise a uint 8
    // marker followed by the byte. Twice the bin's size is therefore always enough.
    out.reserve(bin.size() * 2);
    for (std::uint8_t b : bin) common::msgpack::write_uint(out, b);
    return out;
}

DecodeResult<Token> read_key_token(Reader& r) { return r.read_token(); }

RpcDecodeError refuse_key(Reader& r, const Token& t) { return refuse_as(r, t, "field identifier"); }

// This has the same rule as refuse in the anonymous namespace, exposed so the record and list
// templates can use it.
RpcDecodeError refuse_as(Reader& r, const Token& t, std::string_view expected) {
    if (t.family == Family::Array || t.family == Family::Map || t.family == Family::Ext) {
        if (auto st = r.enter(); !st) return std::move(st).error();
        r.leave();
    }
    return invalid_type(describe(t), expected);
}

}  // namespace vask::common::protocol::detail
