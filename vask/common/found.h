// How a value found in decoded input is described in decode errors ("integer `5`", "string \"ab\"",
// "floating point `1.5`", ...): the wording is shared by the room protocol codec and the JSON reader of tokens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vask::common::found {
std::string boolean(bool v);
std::string integer(std::uint64_t v);
std::string integer(std::int64_t v);
std::string floating(double v);  // shortest decimal form without exponent, ".0" added to whole values
std::string string(std::string_view text);  // the text quoted, with quotes, backslashes and controls escaped
}  // namespace vask::common::found
