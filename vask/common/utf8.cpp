/*
 * Checks and repairs UTF-8. step() decides, for the sequence at one index, either its length or
 * how many bytes to reject. validate() and lossy() both walk the input with it. validate() stops
 * at the first bad sequence and reports its index and length, while lossy() writes U+FFFD for each
 * rejected run and goes on.
 */
#include "vask/common/utf8.h"

#include <cstring>

namespace vask::common::utf8 {

namespace {

// A continuation byte has the bit pattern 10xxxxxx.
bool is_cont(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Length of the valid sequence at i (>= 1), or an error (error_len none for a cut-off sequence).
struct Step {
    std::size_t length;
    bool ok;
    std::optional<std::size_t> error_len;
};

// Lead bytes C0, C1 and F5 to FF get width 0 and are rejected as one byte. Example: C3 28 fails
// with error_len 1, because 28 is no continuation byte, and 28 is then read afresh.
Step step(std::span<const std::uint8_t> s, std::size_t i) {
    const std::uint8_t first = s[i];
    if (first < 0x80) return {1, true, {}};
    std::size_t width = (first >= 0xC2 && first <= 0xDF) ? 2 : (first >= 0xE0 && first <= 0xEF) ? 3
                        : (first >= 0xF0 && first <= 0xF4) ? 4 : 0;
    if (width == 0) return {0, false, 1};
    auto at = [&](std::size_t k) -> std::optional<std::uint8_t> {
        if (i + k >= s.size()) return std::nullopt;
        return s[i + k];
    };
    auto second = at(1);
    if (!second) return {0, false, std::nullopt};
    bool second_ok;
    if (width == 2) {
        second_ok = is_cont(*second);
    } else if (width == 3) {
        std::uint8_t b = *second;
        // These narrower second-byte ranges refuse overlong forms (E0 below A0, F0 below 90),
        // surrogates (ED above 9F) and code points past U+10FFFF (F4 above 8F).
        second_ok = (first == 0xE0) ? (b >= 0xA0 && b <= 0xBF)
                    : (first == 0xED) ? (b >= 0x80 && b <= 0x9F)
                                      : is_cont(b);
    } else {
        std::uint8_t b = *second;
        second_ok = (first == 0xF0) ? (b >= 0x90 && b <= 0xBF)
                    : (first == 0xF4) ? (b >= 0x80 && b <= 0x8F)
                                      : is_cont(b);
    }
    if (!second_ok) return {0, false, 1};
    for (std::size_t k = 2; k < width; ++k) {
        auto b = at(k);
        if (!b) return {0, false, std::nullopt};
        // k counts the valid prefix, so the bad byte starts the next read. Example: E2 82 41 fails
        // with length 2, and 41 is then read as ASCII.
        if (!is_cont(*b)) return {0, false, k};
    }
    return {width, true, {}};
}

}  // namespace

std::string Utf8Error::to_string() const {
    if (error_len) {
        return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
               std::to_string(valid_up_to);
    }
    return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::optional<Utf8Error> validate(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Fast path over ASCII: 8 bytes at a time, then byte by byte.
        if (bytes[i] < 0x80) {
            // The eight bytes are copied with memcpy, so the read needs no alignment. Any high bit
            // in the word means a non-ASCII byte somewhere in it, and the loop falls back to
            // single bytes.
            while (i + 8 <= bytes.size()) {
                std::uint64_t w;
                std::memcpy(&w, bytes.data() + i, 8);
                if (w & 0x8080808080808080ull) break;
                i += 8;
            }
            while (i < bytes.size() && bytes[i] < 0x80) ++i;
            continue;
        }
        Step st = step(bytes, i);
        if (!st.ok) return Utf8Error{i, st.error_len};
        i += st.length;
    }
    return std::nullopt;
}

std::string lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        Step st = step(bytes, i);
        if (st.ok) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), st.length);
            i += st.length;
        } else {
            out += "\xEF\xBF\xBD";
            // A cut-off sequence at the end is replaced as a whole.
            i += st.error_len ? *st.error_len : bytes.size() - i;
        }
    }
    return out;
}

}  // namespace vask::common::utf8
