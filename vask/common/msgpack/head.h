// The head of a MessagePack value: what its first bytes say of its layout (type family, the marker and its length
// or count field, the fixed-width part after them, the payload or element count). Every reader, skipper and scanner
// of the codec reads a value's head through read_head and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vask::common::msgpack {

// The MessagePack type family of a marker.
enum class Family : std::uint8_t { UInt, Int, Nil, Bool, F32, F64, Str, Bin, Array, Map, Ext, Reserved };

namespace detail {

// What a marker alone says of its value's layout.
struct MarkerLayout {
    Family family = Family::Nil;
    std::uint8_t field = 0;     // bytes of the big-endian length or count after the marker
    std::uint8_t fixed = 0;     // bytes of fixed size after that: a number, an extension's type byte
    std::uint8_t mask = 0;      // without a field: the size is (marker & mask) + size
    std::uint8_t size = 0;
    std::uint8_t payload = 0;   // 1 when the size counts payload bytes (str, bin, extension)
    std::uint8_t nested = 0;    // values per counted element: 1 for an array, 2 for a map
};

constexpr MarkerLayout with_counts(MarkerLayout l) {
    l.payload = l.family == Family::Str || l.family == Family::Bin || l.family == Family::Ext;
    l.nested = l.family == Family::Array ? 1 : l.family == Family::Map ? 2 : 0;
    return l;
}

constexpr MarkerLayout layout_of(unsigned m) {
    if (m <= 0x7F) return {Family::UInt};
    if (m <= 0x8F) return {Family::Map, 0, 0, 0x0F};
    if (m <= 0x9F) return {Family::Array, 0, 0, 0x0F};
    if (m <= 0xBF) return {Family::Str, 0, 0, 0x1F};
    if (m >= 0xE0) return {Family::Int};
    switch (m) {
        case 0xC0: return {Family::Nil};
        case 0xC1: return {Family::Reserved};
        case 0xC2: case 0xC3: return {Family::Bool};
        case 0xC4: return {Family::Bin, 1};
        case 0xC5: return {Family::Bin, 2};
        case 0xC6: return {Family::Bin, 4};
        case 0xC7: return {Family::Ext, 1, 1};
        case 0xC8: return {Family::Ext, 2, 1};
        case 0xC9: return {Family::Ext, 4, 1};
        case 0xCA: return {Family::F32, 0, 4};
        case 0xCB: return {Family::F64, 0, 8};
        case 0xCC: return {Family::UInt, 0, 1};
        case 0xCD: return {Family::UInt, 0, 2};
        case 0xCE: return {Family::UInt, 0, 4};
        case 0xCF: return {Family::UInt, 0, 8};
        case 0xD0: return {Family::Int, 0, 1};
        case 0xD1: return {Family::Int, 0, 2};
        case 0xD2: return {Family::Int, 0, 4};
        case 0xD3: return {Family::Int, 0, 8};
        // fixext: the type byte, then the data as the payload
        case 0xD4: return {Family::Ext, 0, 1, 0, 1};
        case 0xD5: return {Family::Ext, 0, 1, 0, 2};
        case 0xD6: return {Family::Ext, 0, 1, 0, 4};
        case 0xD7: return {Family::Ext, 0, 1, 0, 8};
        case 0xD8: return {Family::Ext, 0, 1, 0, 16};
        case 0xD9: return {Family::Str, 1};
        case 0xDA: return {Family::Str, 2};
        case 0xDB: return {Family::Str, 4};
        case 0xDC: return {Family::Array, 2};
        case 0xDD: return {Family::Array, 4};
        case 0xDE: return {Family::Map, 2};
        default: return {Family::Map, 4};  // 0xDF
    }
}

struct MarkerTable {
    MarkerLayout entries[256];
    constexpr MarkerTable() {
        for (unsigned m = 0; m < 256; ++m) entries[m] = with_counts(layout_of(m));
    }
};

inline constexpr MarkerTable marker_table{};

}  // namespace detail

constexpr Family family_of(std::uint8_t m) { return detail::marker_table.entries[m].family; }

// Big-endian unsigned integer of n bytes (n at most 8).
inline std::uint64_t load_be(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < n; ++k) v = (v << 8) | p[k];
    return v;
}

struct Head {
    std::uint8_t marker = 0;
    Family family = Family::Nil;
    std::uint8_t header = 1;  // the marker and its length or count field
    std::uint8_t fixed = 0;   // bytes of fixed size after the header: a number, an extension's type byte
    std::uint64_t size = 0;   // str, bin, extension: payload bytes; array: items; map: entries
    std::uint64_t payload_bytes = 0;  // bytes after the header and the fixed part
    std::uint64_t nested_values = 0;  // values that follow as elements (two per map entry)

    std::uint64_t payload() const { return payload_bytes; }
    std::uint64_t nested() const { return nested_values; }
    // The value's bytes when it is not a container: header, fixed part and payload.
    std::uint64_t scalar_length() const { return header + fixed + payload_bytes; }
};

enum class HeadStatus : std::uint8_t {
    Ok,
    CutField,  // the length or count field is not all there
    Reserved,  // the reserved marker 0xC1
};

// Reads the head of the value whose marker is p[0]; `available` (at least 1) bytes start at p. Only the length or
// count field is checked against `available`; the fixed part and the payload are not. Branches rather than a table
// lookup decide the layout: a walk over many values then runs ahead on predicted branches instead of waiting for
// each marker's table entry.
[[gnu::always_inline]] inline HeadStatus read_head(const std::uint8_t* p, std::size_t available, Head& h) {
    const std::uint8_t m = p[0];
    h.marker = m;
    h.header = 1;
    h.fixed = 0;
    h.size = 0;
    h.payload_bytes = 0;
    h.nested_values = 0;
    if (m <= 0x7F) {
        h.family = Family::UInt;
        return HeadStatus::Ok;
    }
    if (m <= 0x8F) {
        h.family = Family::Map;
        h.size = m & 0x0Fu;
        h.nested_values = 2 * h.size;
        return HeadStatus::Ok;
    }
    if (m <= 0x9F) {
        h.family = Family::Array;
        h.size = m & 0x0Fu;
        h.nested_values = h.size;
        return HeadStatus::Ok;
    }
    if (m <= 0xBF) {
        h.family = Family::Str;
        h.size = m & 0x1Fu;
        h.payload_bytes = h.size;
        return HeadStatus::Ok;
    }
    if (m >= 0xE0) {
        h.family = Family::Int;
        return HeadStatus::Ok;
    }
    const detail::MarkerLayout& layout = detail::marker_table.entries[m];
    h.family = layout.family;
    h.fixed = layout.fixed;
    switch (layout.field) {
        case 0: h.size = layout.size; break;
        case 1:
            if (available < 2) return HeadStatus::CutField;
            h.size = p[1];
            break;
        case 2:
            if (available < 3) return HeadStatus::CutField;
            h.size = static_cast<std::uint64_t>(p[1]) << 8 | p[2];
            break;
        default:
            if (available < 5) return HeadStatus::CutField;
            h.size = load_be(p + 1, 4);
            break;
    }
    h.header = static_cast<std::uint8_t>(1 + layout.field);
    h.payload_bytes = h.size * layout.payload;
    h.nested_values = h.size * layout.nested;
    return m == 0xC1 ? HeadStatus::Reserved : HeadStatus::Ok;
}

}  // namespace vask::common::msgpack
