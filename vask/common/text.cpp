#include "vask/common/text.h"

#include <cstdio>

namespace vask::common::text {

std::string hex(std::uint64_t value, int min_digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%0*llx", min_digits, static_cast<unsigned long long>(value));
    return buf;
}

namespace {

enum class Style {
    Plain,  // quotes and backslashes escaped, nothing else
    Debug,  // also \n \r \t \0 by name, other controls and DEL as \u{..}
    Json,   // also \n \r \t \b \f by name, other controls as \u00..
    Bytes,  // printable ASCII as it is, every other byte as \xNN
    // printable ASCII as it is, \n \r \t \0 by name, every other byte as \xNN
    ByteString,
};

std::string escape(std::string_view text, Style style) {
    std::string out = "\"";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
            continue;
        }
        char buf[12];
        if (style == Style::Plain || (c >= 0x20 && c < 0x7F)) {
            out += ch;
        } else if (style == Style::Bytes) {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if ((style == Style::Debug || style == Style::ByteString) && c == '\0') {
            out += "\\0";
        } else if (style == Style::Json && c == '\b') {
            out += "\\b";
        } else if (style == Style::Json && c == '\f') {
            out += "\\f";
        } else if (style == Style::Debug && (c < 0x20 || c == 0x7F)) {
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
        } else if (style == Style::Json && c < 0x20) {
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else if (style == Style::ByteString) {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += ch;  // bytes above ASCII (and DEL in JSON) as they are
        }
    }
    return out + "\"";
}

}  // namespace

std::string quoted(std::string_view text) { return escape(text, Style::Plain); }
std::string debug_quoted(std::string_view text) { return escape(text, Style::Debug); }
std::string json_quoted(std::string_view text) { return escape(text, Style::Json); }
std::string escaped_bytes(std::string_view bytes) { return escape(bytes, Style::Bytes); }
std::string byte_string(std::string_view bytes) { return "b" + escape(bytes, Style::ByteString); }

}  // namespace vask::common::text
