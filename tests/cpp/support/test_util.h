// Small helpers shared by the HTTP/3-layer tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "vask/common/wire/buffer_chain.h"
#include "vask/common/bytes.h"

namespace h3_test {

using Bytes = vask::common::Bytes;
using BytesMut = vask::common::BytesMut;

// Drops spaces and reads the remaining digits in pairs; a trailing odd digit is ignored, so "0a 1"
// gives {0x0A}. A pair that is not hex makes stoul throw.
inline BytesMut hex_bytes(const std::string& hex) {
    BytesMut out;
    std::string digits;
    for (char c : hex) {
        if (c != ' ') digits += c;
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Writes uppercase digits with one space between bytes, for example {0x0A, 0xFF} gives "0A FF".
inline std::string to_hex(const BytesMut& b) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) out += ' ';
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    return out;
}

// A chain holding the bytes split into chunks of at most `chunk` bytes.
inline vask::common::BufferChain chain_of(const BytesMut& bytes, std::size_t chunk = 0) {
    vask::common::BufferChain chain;
    // A chunk of 0 means a single chunk holding every byte. For empty input, chunk becomes 1 only
    // so it is not 0; the loop never runs and the chain stays empty.
    if (chunk == 0) chunk = bytes.size() ? bytes.size() : 1;
    for (std::size_t i = 0; i < bytes.size(); i += chunk) {
        // The last chunk takes what is left: 5 bytes with chunk 2 give pieces of 2, 2 and 1.
        std::size_t n = std::min(chunk, bytes.size() - i);
        chain.append(vask::common::Bytes(BytesMut(bytes.begin() + static_cast<long>(i),
                                                  bytes.begin() + static_cast<long>(i + n))));
    }
    return chain;
}

}  // namespace h3_test
