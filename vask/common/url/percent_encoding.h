// Percent-encoding of URL parts: the character sets each part of a URL escapes, escaping one byte, and
// percent-decoding. Text is UTF-8; every byte of a non-ASCII character is escaped in every set, so escaping a
// string byte by byte escapes each character as its UTF-8 bytes.
#pragma once

#include <string>
#include <string_view>

namespace vask::common::url {

// Each set contains the one before it, except Fragment, which only contains C0Control.
enum class EncodeSet {
    C0Control,     // C0 controls, DEL and non-ASCII: opaque hosts and opaque paths
    Fragment,      // C0Control and space " < > `
    Query,         // C0Control and space " # < >
    SpecialQuery,  // Query and ': the query of a special scheme
    Path,          // Query and ? ^ ` { }
    Userinfo,      // Path and / : ; = @ [ \ ] |
};

bool in_encode_set(EncodeSet set, unsigned char c);

// Appends c, or "%XX" (upper-case hex) when c is in the set.
void append_encoded(std::string& out, unsigned char c, EncodeSet set);

// Every "%" followed by two hex digits replaced by the byte they name; other bytes, and a "%" without two hex
// digits after it, kept as they are.
std::string percent_decode(std::string_view text);

inline bool is_ascii_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

}  // namespace vask::common::url
