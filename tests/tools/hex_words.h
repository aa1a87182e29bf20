// Hex words of the test tools' line protocols: a byte string is written as lower-case hex, the empty one as ".".
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace kavo_test {

inline bool from_hex(const std::string& s, std::vector<std::uint8_t>& out) {
    out.clear();
    if (s == ".") return true;
    if (s.size() % 2) return false;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        unsigned v = 0;
        if (std::sscanf(s.c_str() + i, "%2x", &v) != 1) return false;
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return true;
}

inline std::string to_hex(std::span<const std::uint8_t> b) {
    if (b.empty()) return ".";
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto x : b) {
        s += digits[x >> 4];
        s += digits[x & 15];
    }
    return s;
}

}  // namespace kavo_test
