#include "vask/common/text.h"

#include <gtest/gtest.h>

namespace vask::common::text {
namespace {

TEST(Text, HexAndQuotedForms) {
    EXPECT_EQ(hex(0), "0x0");
    EXPECT_EQ(hex(0x1a2b), "0x1a2b");
    EXPECT_EQ(hex(5, 2), "0x05");
    EXPECT_EQ(hex(UINT64_MAX), "0xffffffffffffffff");

    const std::string_view tricky("a\"b\\c\n\x01\x7f\xc3\xa9", 10);
    EXPECT_EQ(quoted(tricky), std::string("\"a\\\"b\\\\c\n\x01\x7f\xc3\xa9\""));
    EXPECT_EQ(debug_quoted(tricky), "\"a\\\"b\\\\c\\n\\u{1}\\u{7f}\xc3\xa9\"");
    EXPECT_EQ(debug_quoted(std::string_view("\0\t\r", 3)), "\"\\0\\t\\r\"");
    EXPECT_EQ(escaped_bytes(tricky), "\"a\\\"b\\\\c\\x0a\\x01\\x7f\\xc3\\xa9\"");
    EXPECT_EQ(json_quoted(tricky), "\"a\\\"b\\\\c\\n\\u0001\x7f\xc3\xa9\"");
    EXPECT_EQ(json_quoted(std::string_view("\0\b\f", 3)), "\"\\u0000\\b\\f\"");
    EXPECT_EQ(byte_string(tricky), "b\"a\\\"b\\\\c\\n\\x01\\x7f\\xc3\\xa9\"");
    EXPECT_EQ(byte_string(std::string_view("\0\t\r", 3)), "b\"\\0\\t\\r\"");
}

}  // namespace
}  // namespace vask::common::text
