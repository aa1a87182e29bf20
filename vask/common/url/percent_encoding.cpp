/*
 * Builds, at compile time, a 128-entry table holding one bit per encode set for each ASCII byte,
 * and uses it to decide whether a byte is escaped, to write it as "%XX", and to decode escapes.
 * Bytes 0x80 and above skip the table and count as members of every set.
 */
#include "vask/common/url/percent_encoding.h"

#include <array>
#include <cstdint>

namespace vask::common::url {
namespace {

// One bit per set for every ASCII byte; a set's bit is on when the byte is in the set.
constexpr std::uint8_t bit(EncodeSet s) { return static_cast<std::uint8_t>(1u << static_cast<int>(s)); }

constexpr std::array<std::uint8_t, 128> make_table() {
    std::array<std::uint8_t, 128> t{};
    // C0 controls and DEL get every bit; each later group adds only the sets that name it, so '#'
    // lands in Query, SpecialQuery, Path and Userinfo but not in Fragment, and '`' in Fragment,
    // Path and Userinfo but not in Query.
    const std::uint8_t all = bit(EncodeSet::C0Control) | bit(EncodeSet::Fragment) | bit(EncodeSet::Query) |
                             bit(EncodeSet::SpecialQuery) | bit(EncodeSet::Path) | bit(EncodeSet::Userinfo);
    const std::uint8_t query_and_up =
        bit(EncodeSet::Query) | bit(EncodeSet::SpecialQuery) | bit(EncodeSet::Path) | bit(EncodeSet::Userinfo);
    const std::uint8_t path_and_up = bit(EncodeSet::Path) | bit(EncodeSet::Userinfo);
    for (int c = 0; c < 0x20; ++c) t[c] = all;
    t[0x7F] = all;
    for (char c : {' ', '"', '<', '>'}) t[static_cast<unsigned char>(c)] |= bit(EncodeSet::Fragment) | query_and_up;
    t['`'] |= bit(EncodeSet::Fragment) | path_and_up;
    t['#'] |= query_and_up;
    t['\''] |= bit(EncodeSet::SpecialQuery);
    for (char c : {'?', '^', '{', '}'}) t[static_cast<unsigned char>(c)] |= path_and_up;
    for (char c : {'/', ':', ';', '=', '@', '[', '\\', ']', '|'}) {
        t[static_cast<unsigned char>(c)] |= bit(EncodeSet::Userinfo);
    }
    return t;
}

constexpr auto kTable = make_table();
constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

bool in_encode_set(EncodeSet set, unsigned char c) {
    // Non-ASCII bytes are escaped in every set, and returning here also keeps the index into the
    // 128-entry table in range.
    if (c >= 0x80) return true;
    return (kTable[c] & bit(set)) != 0;
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
    if (!in_encode_set(set, c)) {
        out += static_cast<char>(c);
        return;
    }
    out += '%';
    // High nibble then low nibble, upper-case: byte 0xE9 becomes "%E9".
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two more bytes that are hex digits, so "%4" at the end of the text or
        // "%zz" is copied as written.
        if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1]) &&
            is_ascii_hex_digit(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace vask::common::url
