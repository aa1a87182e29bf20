/*
 * Checks the base64 codec in two alphabets: standard text with padding, and URL-safe text without
 * it. Reference vectors are encoded and decoded in both forms, and every input length from 0 to 69
 * bytes must round-trip. A table of malformed inputs must fail, and the decoder's error text is
 * compared word for word through error().to_string(), so any change in wording breaks the test.
 */
#include "vask/common/wire/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace b64 = vask::common::base64;

namespace {

// Decoded bytes become a string so they can be compared with the plain text of a vector.
std::string as_text(const vask::common::BytesMut& b) { return std::string(b.begin(), b.end()); }

TEST(Base64, EncodesBothFormsOfTheReferenceVectors) {
    // RFC 4648 test vectors; the URL-safe form is the same text without its padding.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}};
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(b64::encode_standard(plain), encoded);
        // Cutting at the first '=' removes the padding, so "Zg==" becomes "Zg"; for text with no
        // '=', find returns npos and substr keeps all of it.
        std::string unpadded = encoded.substr(0, encoded.find('='));
        EXPECT_EQ(b64::encode_url(plain), unpadded);
        auto std_back = b64::decode_standard(encoded);
        ASSERT_TRUE(std_back.ok()) << encoded;
        EXPECT_EQ(as_text(*std_back), plain);
        auto url_back = b64::decode_url(unpadded);
        ASSERT_TRUE(url_back.ok()) << unpadded;
        EXPECT_EQ(as_text(*url_back), plain);
    }
    // Every 6-bit group of these bytes is 62 or 63, so the output uses only the two symbols where
    // the alphabets differ.
    const std::vector<std::uint8_t> high = {0xfb, 0xff, 0xbf};
    EXPECT_EQ(b64::encode_standard(high), "+/+/");
    EXPECT_EQ(b64::encode_url(high), "-_-_");
}

TEST(Base64, RoundTripsEveryLength) {
    std::vector<std::uint8_t> data;
    // Lengths 0 to 69 run through every remainder modulo 3 many times. The byte is pushed after
    // the checks, so the first pass tests empty input.
    for (int n = 0; n < 70; ++n) {
        auto s = b64::decode_standard(b64::encode_standard(data));
        auto u = b64::decode_url(b64::encode_url(data));
        ASSERT_TRUE(s.ok() && u.ok()) << n;
        EXPECT_EQ(*s, data);
        EXPECT_EQ(*u, data);
        data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
    }
}

TEST(Base64, RefusesNonCanonicalTextWithTheDecoderTexts) {
    struct Case {
        bool url;
        std::string text;
        std::string error;
    };
    // Failures covered are a symbol from the other alphabet or from neither, a bad length, unused
    // low bits set in the last symbol, missing or forbidden padding, and '=' anywhere but the end.
    // For example, in "Zh==" the 'h' carries bits that a one-byte result cannot hold, so it is
    // refused at offset 1.
    const std::vector<Case> cases = {
        {false, "!AAA", "Invalid symbol 33, offset 0."},
        {false, "AA-A", "Invalid symbol 45, offset 2."},
        {false, "AAAAAA_A", "Invalid symbol 95, offset 6."},
        {true, "AA+A", "Invalid symbol 43, offset 2."},
        {true, "ab.cd", "Invalid symbol 46, offset 2."},
        {false, "Zm9v\n", "Invalid symbol 10, offset 4."},
        {false, "AAAAA", "Invalid input length: 5"},
        {false, "A", "Invalid input length: 1"},
        {true, "AAAAA", "Invalid input length: 5"},
        {false, "Zh==", "Invalid last symbol 104, offset 1."},
        {false, "Zm9=", "Invalid last symbol 57, offset 2."},
        {true, "Zh", "Invalid last symbol 104, offset 1."},
        {false, "Zg", "Invalid padding"},
        {false, "Zg=", "Invalid padding"},
        {false, "Zm8", "Invalid padding"},
        {true, "Zg==", "Invalid padding"},
        {true, "Zm8=", "Invalid padding"},
        {false, "A===", "Invalid symbol 61, offset 1."},
        {false, "====", "Invalid symbol 61, offset 0."},
        {false, "Zg==Zg==", "Invalid symbol 61, offset 2."},
        {false, "Zg=A", "Invalid symbol 61, offset 2."},
        {false, "AAAA=", "Invalid symbol 61, offset 4."},
    };
    for (const auto& c : cases) {
        auto r = c.url ? b64::decode_url(c.text) : b64::decode_standard(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    }
}

}  // namespace
