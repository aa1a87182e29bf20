// QPACK field sections (RFC 9204) with the static table only: the encoder never uses the dynamic table and the
// decoder refuses any reference to it. Pseudo-header fields are kept apart from the regular fields.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vask/common/wire/buffer_chain.h"
#include "vask/common/net/h3/header_map.h"
#include "vask/common/result.h"
#include "vask/common/utf8.h"

namespace vask::common::h3 {

// Why a field section was refused.
struct HeaderError {
    enum class Kind {
        Malformed,
        UnexpectedEnd,
        NotSupported,
        RepeatedPseudoHeader,
        InvalidEncoding,
        InvalidHeaderName,
        InvalidHeaderValue,
    };
    Kind kind = Kind::Malformed;
    // InvalidEncoding only: where the UTF-8 conversion of `bytes` failed.
    utf8::Utf8Error utf8{0, std::nullopt};
    std::string bytes;

    static HeaderError of(Kind k) { return HeaderError{k, {0, std::nullopt}, {}}; }
    std::string to_string() const;
    std::string debug_string() const;  // variant name: "Malformed", "UnexpectedEnd", ...
    friend bool operator==(const HeaderError& a, const HeaderError& b) { return a.kind == b.kind; }
};

// The six pseudo-header slots in their fixed order.
class PseudoHeaders {
public:
    enum Slot : std::size_t { Method, Scheme, Authority, Path, Protocol, Status, SlotCount };
    static constexpr std::array<std::string_view, SlotCount> names = {":method", ":scheme", ":authority",
                                                                      ":path",   ":protocol", ":status"};

    std::optional<std::string> method, scheme, authority, path, protocol, status;

    std::optional<std::string>& slot(std::size_t i);
    const std::optional<std::string>& slot(std::size_t i) const;
    // The slot index of a pseudo-header name, or none.
    static std::optional<std::size_t> slot_of(std::string_view name);

    // The present pseudo-headers as (name, value) pairs in the fixed order.
    std::vector<std::pair<std::string_view, std::string_view>> iter() const;

    friend bool operator==(const PseudoHeaders&, const PseudoHeaders&) = default;
};

namespace qpack {

using Reader = LimitedReader<BufferChainReader>;

struct StaticEntry {
    std::string_view name;
    std::string_view value;
};
inline constexpr std::size_t static_table_size = 99;
const std::array<StaticEntry, static_table_size>& static_table();

struct StaticMatch {
    enum class Kind { Exact, Name } kind;
    std::size_t index;
};
// Scans the static table from index 0: the first exact match wins at once, else the first name match.
std::optional<StaticMatch> static_table_find(std::string_view name, std::string_view value);

// Appends the integer with an N-bit prefix (RFC 7541 section 5.1); `fixed` holds the first byte's other bits.
void encode_prefixed_int(std::uint8_t fixed, unsigned n, std::uint64_t value, BytesMut& out);

// Appends the section prefix and every field line: the present pseudo-headers, then the map's fields.
void encode_field_section(const PseudoHeaders& pseudo, const HeaderMap& headers, BytesMut& out);

Result<std::uint64_t, HeaderError> decode_prefixed_int(std::uint8_t first, unsigned n, Reader& reader);
Result<std::string, HeaderError> decode_string(std::uint8_t first, unsigned n, Reader& reader);

// One decoded field line: a name and a value, or none at the end of the section.
using FieldLine = std::optional<std::pair<std::string, std::string>>;
Result<FieldLine, HeaderError> decode_field_line(Reader& reader);

struct FieldSection {
    PseudoHeaders pseudo;
    HeaderMap headers;
};
Result<FieldSection, HeaderError> decode_field_section(Reader& reader);

// Huffman decoding of a string literal (RFC 7541 Appendix B); Malformed on EOS inside the string, a code running
// past its end or padding of 8 bits or more.
Result<std::string, HeaderError> huffman_decode(std::span<const std::uint8_t> encoded);
// Huffman encoding (used by tests and tools; the encoder of field sections never Huffman-codes).
void huffman_encode(std::string_view text, BytesMut& out);

}  // namespace qpack
}  // namespace vask::common::h3
