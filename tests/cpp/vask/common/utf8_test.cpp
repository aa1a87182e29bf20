/*
 * Checks that validate names the first bad UTF-8 sequence by its length and index, and that lossy
 * swaps each bad sequence for a replacement character.
 */
#include "vask/common/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vask::common::utf8 {
namespace {

TEST(Utf8, ReportsTheFirstBadSequenceLikeTheDecoderTexts) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string expected;  // empty: valid
    };
    // A lead byte followed by a non-continuation byte counts only the bytes before it, so C3 28 is
    // one bad byte at index 1; input that ends mid-sequence gets the incomplete message instead.
    const Case cases[] = {
        {{'a', 'b'}, ""},
        {{0xC3, 0xA9}, ""},                                   // e acute
        {{0xF0, 0x9F, 0x8E, 0xA4}, ""},                       // a 4-byte character
        {{0xFF}, "invalid utf-8 sequence of 1 bytes from index 0"},
        {{'x', 0xC3, 0x28}, "invalid utf-8 sequence of 1 bytes from index 1"},
        {{0xE2, 0x82, 0x28}, "invalid utf-8 sequence of 2 bytes from index 0"},
        {{0xF0, 0x9F, 0x8E, 0x28}, "invalid utf-8 sequence of 3 bytes from index 0"},
        {{0xED, 0xA0, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
        {{0xC0, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},        // over-long
        {{'a', 0xE2, 0x82}, "incomplete utf-8 byte sequence from index 1"},
        {{0xF0}, "incomplete utf-8 byte sequence from index 0"},
    };
    for (const auto& c : cases) {
        auto err = validate(c.bytes);
        EXPECT_EQ(err ? err->to_string() : "", c.expected);
    }
}

TEST(Utf8, LossyReplacesEachBadSequence) {
    std::vector<std::uint8_t> bytes = {'o', 0xFF, 'k', 0xE2, 0x82};
    // EF BF BD is U+FFFD in UTF-8; the truncated tail E2 82 becomes a single replacement, not two.
    EXPECT_EQ(lossy(bytes), "o\xEF\xBF\xBDk\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vask::common::utf8
