// Texts for messages and debug forms: a number in hexadecimal, and a text or byte string quoted with its special
// characters escaped. Every error text and debug form of the system that shows such values builds them here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vask::common::text {

// "0x" and the value in lower-case hexadecimal, with at least `min_digits` digits.
std::string hex(std::uint64_t value, int min_digits = 0);

// The text in double quotes, with quotes and backslashes escaped; every other character as it is.
std::string quoted(std::string_view text);

// The text in double quotes, with quotes and backslashes escaped, newline, return, tab and NUL by name and every
// other control character as \u{..}.
std::string debug_quoted(std::string_view text);

// The text as a JSON string: quotes and backslashes escaped, newline, return, tab, backspace and form feed by name,
// every other control character as \u00XX.
std::string json_quoted(std::string_view text);

// The bytes in double quotes: printable ASCII as it is (quotes and backslashes escaped), every other byte as \xNN.
std::string escaped_bytes(std::string_view bytes);

// The bytes as a byte-string literal, b"...": printable ASCII as it is (quotes and backslashes escaped), tab,
// return, newline and NUL by name, every other byte as \xNN.
std::string byte_string(std::string_view bytes);

}  // namespace vask::common::text
