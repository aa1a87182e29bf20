// QPACK field sections with the static table only: pseudo-headers, encoding and decoding of the section, and
// the texts of header errors.
#include "vask/common/net/h3/qpack/qpack.h"

namespace vask::common::h3 {

// Each kind has its own text; InvalidEncoding takes its text from the stored UTF-8 error. The
// return after the switch covers a value outside the enumerators.
std::string HeaderError::to_string() const {
    switch (kind) {
        case Kind::Malformed: return "malformed";
        case Kind::UnexpectedEnd: return "unexpected end";
        case Kind::NotSupported: return "not supported";
        case Kind::RepeatedPseudoHeader: return "repeated pseudo-header";
        case Kind::InvalidEncoding: return utf8.to_string();
        case Kind::InvalidHeaderName: return "invalid HTTP header name";
        case Kind::InvalidHeaderValue: return "failed to parse header value";
    }
    return "malformed";
}

// Gives the kind's identifier instead; only InvalidEncoding adds detail, the UTF-8 error text in
// parentheses.
std::string HeaderError::debug_string() const {
    switch (kind) {
        case Kind::Malformed: return "Malformed";
        case Kind::UnexpectedEnd: return "UnexpectedEnd";
        case Kind::NotSupported: return "NotSupported";
        case Kind::RepeatedPseudoHeader: return "RepeatedPseudoHeader";
        case Kind::InvalidEncoding: return "InvalidEncoding(" + utf8.to_string() + ")";
        case Kind::InvalidHeaderName: return "InvalidHeaderName";
        case Kind::InvalidHeaderValue: return "InvalidHeaderValue";
    }
    return "Malformed";
}

// Any index past Protocol, Status, SlotCount and larger alike, lands on status, so no index fails
// here.
std::optional<std::string>& PseudoHeaders::slot(std::size_t i) {
    switch (i) {
        case Method: return method;
        case Scheme: return scheme;
        case Authority: return authority;
        case Path: return path;
        case Protocol: return protocol;
        default: return status;
    }
}

// The non-const overload only selects a member and changes nothing, which lets this one forward to
// it.
const std::optional<std::string>& PseudoHeaders::slot(std::size_t i) const {
    return const_cast<PseudoHeaders*>(this)->slot(i);
}

// Linear, case-sensitive search over the six names: ":Method" gives none.
std::optional<std::size_t> PseudoHeaders::slot_of(std::string_view name) {
    for (std::size_t i = 0; i < SlotCount; ++i) {
        if (names[i] == name) return i;
    }
    return std::nullopt;
}

// The views point into the static names and into this object's strings, so they hold only while
// this object lives unchanged.
std::vector<std::pair<std::string_view, std::string_view>> PseudoHeaders::iter() const {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    for (std::size_t i = 0; i < SlotCount; ++i) {
        if (const auto& v = slot(i)) out.emplace_back(names[i], *v);
    }
    return out;
}

// Names of 65536 bytes or more are refused. Upper-case letters are lowered in place as the loop
// goes, so on a false return the bytes before the bad one are already lowered. Example:
// "Content-Type" becomes "content-type".
bool normalize_header_name(std::string& name) {
    if (name.empty() || name.size() >= 65536) return false;
    for (char& ch : name) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 'A' && c <= 'Z') {
            ch = static_cast<char>(c - 'A' + 'a');
            continue;
        }
        // Only the lower-case letters and digits, plus the punctuation below, count as token
        // bytes; any other byte refuses the name.
        bool token = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!token) {
            switch (c) {
                case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
                case '.': case '^': case '_': case '`': case '|': case '~':
                    token = true;
                    break;
                default: break;
            }
        }
        if (!token) return false;
    }
    return true;
}

namespace qpack {

namespace {

using Kind = HeaderError::Kind;

// A failure built from a kind alone, with an empty UTF-8 error.
Err<HeaderError> error(Kind k) { return fail(HeaderError::of(k)); }

// The bit just above the n-bit prefix is the Huffman flag; no caller sets it in `fixed`, so every
// string goes out as raw bytes.
void encode_string(std::string_view s, unsigned n, std::uint8_t fixed, BytesMut& out) {
    encode_prefixed_int(fixed, n, s.size(), out);
    out.insert(out.end(), s.begin(), s.end());
}

void encode_field(std::string_view name, std::string_view value, BytesMut& out) {
    auto match = static_table_find(name, value);
    if (match && match->kind == StaticMatch::Kind::Exact) {
        encode_prefixed_int(0xC0, 6, match->index, out);
    } else if (match) {
        encode_prefixed_int(0x50, 4, match->index, out);
        encode_string(value, 7, 0x00, out);
    } else {
        encode_string(name, 3, 0x20, out);
        encode_string(value, 7, 0x00, out);
    }
}

// Refuses every control byte except tab, CR and LF included, and DEL; bytes 0x80 and above pass.
bool valid_value(std::string_view v) {
    for (unsigned char c : v) {
        if ((c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F) return false;
    }
    return true;
}

}  // namespace

// `fixed` must leave the low n bits clear. Example, n=6: 17 fits in one byte; 100 gives fixed|63,
// then 37 (0x25). 63 itself takes the long form: fixed|63, then 0x00.
void encode_prefixed_int(std::uint8_t fixed, unsigned n, std::uint64_t value, BytesMut& out) {
    const std::uint64_t max = (std::uint64_t{1} << n) - 1;
    if (value < max) {
        out.push_back(static_cast<std::uint8_t>(fixed | value));
        return;
    }
    out.push_back(static_cast<std::uint8_t>(fixed | max));
    value -= max;
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(0x80 | (value & 0x7F)));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

// Two zero bytes: Required Insert Count 0, then sign and delta base 0, as no dynamic table is
// used. Pseudo-headers go first, in their fixed slot order.
void encode_field_section(const PseudoHeaders& pseudo, const HeaderMap& headers, BytesMut& out) {
    out.push_back(0x00);
    out.push_back(0x00);
    for (const auto& [name, value] : pseudo.iter()) encode_field(name, value, out);
    for (const auto& entry : headers.entries()) {
        for (const auto& value : entry.values) encode_field(entry.name, value, out);
    }
}

// The inverse of encode_prefixed_int: continuation bytes add 7 bits each, least significant first.
// After 9 continuation bytes with the high bit still set, the value is Malformed. Example, n=6:
// 0xFF then 0x25 gives 63+37=100.
Result<std::uint64_t, HeaderError> decode_prefixed_int(std::uint8_t first, unsigned n, Reader& reader) {
    const std::uint64_t max = (std::uint64_t{1} << n) - 1;
    std::uint64_t value = first & max;
    if (value < max) return value;
    for (unsigned k = 0; k < 9; ++k) {
        if (reader.remaining() == 0) return error(Kind::UnexpectedEnd);
        std::uint8_t b = reader.get_u8();
        value += static_cast<std::uint64_t>(b & 0x7F) << (7 * k);
        if ((b & 0x80) == 0) return value;
    }
    return error(Kind::Malformed);
}

// The length is checked against what remains before anything is allocated, so a huge declared
// length fails as UnexpectedEnd.
Result<std::string, HeaderError> decode_string(std::uint8_t first, unsigned n, Reader& reader) {
    auto length = decode_prefixed_int(first, n, reader);
    if (!length) return fail(length.error());
    if (reader.remaining() < *length) return error(Kind::UnexpectedEnd);
    const bool huffman = (first & (1u << n)) != 0;
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(*length));
    reader.copy_to_slice(raw.data(), raw.size());
    if (!huffman) return std::string(raw.begin(), raw.end());
    return huffman_decode(raw);
}

// An empty reader ends the section with a disengaged FieldLine; otherwise the form is chosen by
// the leading bits of the first byte.
Result<FieldLine, HeaderError> decode_field_line(Reader& reader) {
    if (reader.remaining() == 0) return FieldLine{};
    const std::uint8_t f = reader.get_u8();
    if (f & 0x80) {
        // Indexed field line.
        if ((f & 0x40) == 0) return error(Kind::NotSupported);
        auto index = decode_prefixed_int(f, 6, reader);
        if (!index) return fail(index.error());
        if (*index >= static_table_size) return error(Kind::Malformed);
        const auto& e = static_table()[static_cast<std::size_t>(*index)];
        return FieldLine{{std::string(e.name), std::string(e.value)}};
    }
    // 0001xxxx: an indexed line with a post-base index.
    if ((f & 0xF0) == 0x10) return error(Kind::NotSupported);  // indexed, post-base
    if ((f & 0xC0) == 0x40) {
        // Literal with name reference.
        if ((f & 0x10) == 0) return error(Kind::NotSupported);
        auto index = decode_prefixed_int(f, 4, reader);
        if (!index) return fail(index.error());
        if (*index >= static_table_size) return error(Kind::Malformed);
        // The value's first byte carries its Huffman flag and the start of its length, so it is
        // taken before decode_string.
        if (reader.remaining() == 0) return error(Kind::UnexpectedEnd);
        auto value = decode_string(reader.get_u8(), 7, reader);
        if (!value) return fail(value.error());
        const auto& e = static_table()[static_cast<std::size_t>(*index)];
        return FieldLine{{std::string(e.name), std::move(*value)}};
    }
    // 001NHxxx: the N bit is not looked at, and the H bit sits just above the 3-bit prefix.
    if ((f & 0xE0) == 0x20) {
        // Literal with literal name.
        auto name = decode_string(f, 3, reader);
        if (!name) return fail(name.error());
        if (reader.remaining() == 0) return error(Kind::UnexpectedEnd);
        auto value = decode_string(reader.get_u8(), 7, reader);
        if (!value) return fail(value.error());
        return FieldLine{{std::move(*name), std::move(*value)}};
    }
    // Only 0000xxxx is left: literal with a post-base name reference.
    return error(Kind::NotSupported);  // literal with post-base name reference
}

// A first byte other than zero means a Required Insert Count above zero, which would need the
// dynamic table.
Result<FieldSection, HeaderError> decode_field_section(Reader& reader) {
    if (reader.remaining() < 2) return error(Kind::UnexpectedEnd);
    if (reader.get_u8() != 0) return error(Kind::NotSupported);
    reader.get_u8();  // sign and delta base: meaningless without a dynamic table

    // Each line is checked as soon as it is decoded, so a section never holds more than the map's bound.
    FieldSection section;
    for (;;) {
        auto line = decode_field_line(reader);
        if (!line) return fail(line.error());
        if (!*line) break;
        auto& [name, value] = **line;
        // The value is checked before the name, so a bad value on any line fails as
        // InvalidHeaderValue.
        if (!valid_value(value)) return error(Kind::InvalidHeaderValue);
        // Pseudo-header names are matched as they come, not lowered, and are taken at any
        // position, after regular fields too.
        if (!name.empty() && name[0] == ':') {
            auto slot = PseudoHeaders::slot_of(name);
            // A colon name that is no pseudo-header cannot be a header name either.
            if (!slot) return error(Kind::InvalidHeaderName);
            auto& target = section.pseudo.slot(*slot);
            if (target) return error(Kind::RepeatedPseudoHeader);
            target = std::move(value);
            continue;
        }
        if (!normalize_header_name(name)) return error(Kind::InvalidHeaderName);
        // The bound counts values and is checked before each append, so the 32769th value fails as
        // Malformed; pseudo-headers are not counted.
        if (section.headers.size() >= HeaderMap::max_fields) return error(Kind::Malformed);
        section.headers.append(std::move(name), std::move(value));
    }
    return section;
}

}  // namespace qpack
}  // namespace vask::common::h3
