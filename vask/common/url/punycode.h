// Punycode decoding (the "xn--" form of internationalised domain labels): turns the ASCII text after "xn--"
// back into the label's code points.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vask::common::url {

// The code points that the Punycode text encodes, or none when it is not valid Punycode (a character outside
// the alphabet, a truncated number, an overflow, or a result outside the Unicode scalar values).
std::optional<std::u32string> punycode_decode(std::string_view text);

}  // namespace vask::common::url
