/*
 * Builds the phrases that decode errors use to name a found value: a type word, then the value in
 * backticks, or the escaped and quoted text for a string.
 */
#include "vask/common/found.h"

#include <charconv>
#include <cmath>

#include "vask/common/text.h"

namespace vask::common {

namespace found {

std::string boolean(bool v) { return v ? "boolean `true`" : "boolean `false`"; }
std::string integer(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string integer(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }

std::string floating(double v) {
    std::string text;
    if (std::isnan(v)) {
        text = "NaN";
    } else if (std::isinf(v)) {
        text = v < 0 ? "-inf" : "inf";
    } else {
        char buf[400];
        // Fixed notation with no precision gives the shortest text that reads back as the same
        // double, and never an exponent.
        auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
        text.assign(buf, res.ptr);
        // A whole value prints with no point: 3.0 becomes `3`, and the suffix turns it into `3.0`
        // so it does not read as an integer.
        if (text.find('.') == std::string::npos) text += ".0";
    }
    return "floating point `" + text + "`";
}

std::string string(std::string_view text) { return "string " + text::debug_quoted(text); }

}  // namespace found

}  // namespace vask::common
