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

constexpr Family family_of_marker(unsigned m) {
    if (m <= 0x7F) return Family::UInt;
    if (m <= 0x8F) return Family::Map;
    if (m <= 0x9F) return Family::Array;
    if (m <= 0xBF) return Family::Str;
    if (m >= 0xE0) return Family::Int;
    switch (m) {
        case 0xC0: return Family::Nil;
        case 0xC1: return Family::Reserved;
        case 0xC2: case 0xC3: return Family::Bool;
        case 0xC4: case 0xC5: case 0xC6: return Family::Bin;
        case 0xC7: case 0xC8: case 0xC9: return Family::Ext;
        case 0xCA: return Family::F32;
        case 0xCB: return Family::F64;
        case 0xCC: case 0xCD: case 0xCE: case 0xCF: return Family::UInt;
        case 0xD0: case 0xD1: case 0xD2: case 0xD3: return Family::Int;
        case 0xD4: case 0xD5: case 0xD6: case 0xD7: case 0xD8: return Family::Ext;
        case 0xD9: case 0xDA: case 0xDB: return Family::Str;
        case 0xDC: case 0xDD: return Family::Array;
        default: return Family::Map;  // 0xDE, 0xDF
    }
}

struct FamilyTable {
    Family entries[256];
    constexpr FamilyTable() : entries() {
        for (unsigned m = 0; m < 256; ++m) entries[m] = family_of_marker(m);
    }
};

inline constexpr FamilyTable family_table{};

}  // namespace detail

// The family of a marker, by a table lookup.
constexpr Family family_of(std::uint8_t m) { return detail::family_table.entries[m]; }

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

    // Bytes after the header and the fixed part.
    std::uint64_t payload() const {
        return family == Family::Str || family == Family::Bin || family == Family::Ext ? size : 0;
    }
    // Values that follow as elements (two per map entry).
    std::uint64_t nested() const { return family == Family::Array ? size : family == Family::Map ? 2 * size : 0; }
    // The value's bytes when it is not a container: header, fixed part and payload.
    std::uint64_t scalar_length() const { return header + fixed + payload(); }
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
    if (m <= 0x7F) {
        h.family = Family::UInt;
        return HeadStatus::Ok;
    }
    if (m <= 0x8F) {
        h.family = Family::Map;
        h.size = m & 0x0Fu;
        return HeadStatus::Ok;
    }
    if (m <= 0x9F) {
        h.family = Family::Array;
        h.size = m & 0x0Fu;
        return HeadStatus::Ok;
    }
    if (m <= 0xBF) {
        h.family = Family::Str;
        h.size = m & 0x1Fu;
        return HeadStatus::Ok;
    }
    if (m >= 0xE0) {
        h.family = Family::Int;
        return HeadStatus::Ok;
    }
    // A length or count field of n bytes after the marker.
    unsigned field = 0;
    switch (m) {
        case 0xC0: h.family = Family::Nil; return HeadStatus::Ok;
        case 0xC1: h.family = Family::Reserved; return HeadStatus::Reserved;
        case 0xC2: case 0xC3: h.family = Family::Bool; return HeadStatus::Ok;
        case 0xC4: h.family = Family::Bin; field = 1; break;
        case 0xC5: h.family = Family::Bin; field = 2; break;
        case 0xC6: h.family = Family::Bin; field = 4; break;
        case 0xC7: h.family = Family::Ext; h.fixed = 1; field = 1; break;
        case 0xC8: h.family = Family::Ext; h.fixed = 1; field = 2; break;
        case 0xC9: h.family = Family::Ext; h.fixed = 1; field = 4; break;
        case 0xCA: h.family = Family::F32; h.fixed = 4; return HeadStatus::Ok;
        case 0xCB: h.family = Family::F64; h.fixed = 8; return HeadStatus::Ok;
        case 0xCC: h.family = Family::UInt; h.fixed = 1; return HeadStatus::Ok;
        case 0xCD: h.family = Family::UInt; h.fixed = 2; return HeadStatus::Ok;
        case 0xCE: h.family = Family::UInt; h.fixed = 4; return HeadStatus::Ok;
        case 0xCF: h.family = Family::UInt; h.fixed = 8; return HeadStatus::Ok;
        case 0xD0: h.family = Family::Int; h.fixed = 1; return HeadStatus::Ok;
        case 0xD1: h.family = Family::Int; h.fixed = 2; return HeadStatus::Ok;
        case 0xD2: h.family = Family::Int; h.fixed = 4; return HeadStatus::Ok;
        case 0xD3: h.family = Family::Int; h.fixed = 8; return HeadStatus::Ok;
        // fixext: the type byte, then the data as the payload
        case 0xD4: case 0xD5: case 0xD6: case 0xD7: case 0xD8:
            h.family = Family::Ext;
            h.fixed = 1;
            h.size = std::uint64_t{1} << (m - 0xD4);
            return HeadStatus::Ok;
        case 0xD9: h.family = Family::Str; field = 1; break;
        case 0xDA: h.family = Family::Str; field = 2; break;
        case 0xDB: h.family = Family::Str; field = 4; break;
        case 0xDC: h.family = Family::Array; field = 2; break;
        case 0xDD: h.family = Family::Array; field = 4; break;
        case 0xDE: h.family = Family::Map; field = 2; break;
        default: h.family = Family::Map; field = 4; break;  // 0xDF
    }
    if (available < 1 + std::size_t{field}) return HeadStatus::CutField;
    h.header = static_cast<std::uint8_t>(1 + field);
    h.size = field == 1 ? p[1] : field == 2 ? static_cast<std::uint64_t>(p[1]) << 8 | p[2] : load_be(p + 1, 4);
    return HeadStatus::Ok;
}

}  // namespace vask::common::msgpack
