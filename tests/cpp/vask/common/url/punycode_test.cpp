// Tests of Punycode decoding, which the host parser uses to check "xn--" labels.
#include "vask/common/url/punycode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vask::common::url {
namespace {

TEST(Punycode, DecodesLabels) {
    EXPECT_EQ(punycode_decode("fa-hia"), std::u32string(U"fa\u00DF"));
    EXPECT_EQ(punycode_decode("mnchen-3ya"), std::u32string(U"m\u00FCnchen"));
    EXPECT_EQ(punycode_decode("n3h"), std::u32string(U"\u2603"));
    EXPECT_EQ(punycode_decode("6qqa088eba"), std::u32string(U"\u4F60\u597D\u4F60\u597D"));
    EXPECT_EQ(punycode_decode("a-"), std::u32string(U"a"));  // basic characters only
    EXPECT_EQ(punycode_decode(""), std::u32string());
}

TEST(Punycode, RefusesMalformedText) {
    for (const char* bad : {"-", "-abc", "ab--c", "9999999999", "zzzzzzzzzzzz", "a!b", "\xC3\xA9-a"}) {
        EXPECT_EQ(punycode_decode(bad), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace vask::common::url
