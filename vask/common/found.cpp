#include "vask/common/found.h"

#include <charconv>
#include <cmath>
#include <cstdio>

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
        auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
        text.assign(buf, res.ptr);
        if (text.find('.') == std::string::npos) text += ".0";
    }
    return "floating point `" + text + "`";
}

std::string string(std::string_view text) {
    std::string out = "string \"";
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    char esc[12];
                    std::snprintf(esc, sizeof esc, "\\u{%x}", u);
                    out += esc;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace found

}  // namespace vask::common
