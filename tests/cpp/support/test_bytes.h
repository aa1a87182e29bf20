// Test helpers: byte strings from hex ("81 a9 ..."), quoted text ('"user_data"' becomes its fixstr) and back.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <initializer_list>
#include <span>
#include <cstdint>
#include <string>
#include <string_view>

#include "vask/common/bytes.h"

namespace kavo_test {

// Hex pairs separated by spaces; a double-quoted text stands for its str with the smallest header.
inline vask::common::BytesMut hex(std::string_view s) {
    vask::common::BytesMut out;
    std::size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        if (c == '"') {
            std::size_t end = s.find('"', i + 1);
            std::string_view text = s.substr(i + 1, end - i - 1);
            if (text.size() < 32) {
                out.push_back(static_cast<std::uint8_t>(0xA0 | text.size()));
            } else {
                out.push_back(0xD9);
                out.push_back(static_cast<std::uint8_t>(text.size()));
            }
            out.insert(out.end(), text.begin(), text.end());
            i = end + 1;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

template <class Span>
inline std::string to_hex(const Span& b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::uint8_t x : b) {
        if (!out.empty()) out += ' ';
        out += digits[x >> 4];
        out += digits[x & 15];
    }
    return out;
}

}  // namespace kavo_test

namespace kavo_test {

struct Refusal {
    const char* input;    // hex, see hex()
    const char* message;  // the expected error text
};

// Runs `decode(bytes)` on each input and checks the refusal's text.
template <class Decode>
void expect_refusals(Decode&& decode, std::initializer_list<Refusal> cases) {
    for (const auto& c : cases) {
        auto bytes = hex(c.input);
        auto r = decode(std::span<const std::uint8_t>(bytes));
        if (r.ok()) {
            ADD_FAILURE() << "accepted: " << c.input;
            continue;
        }
        EXPECT_EQ(r.error().text, c.message) << "input: " << c.input;
    }
}

}  // namespace kavo_test
