// QPACK field sections: byte-exact encodings, refused sections, prefixed integers and Huffman strings.
#include "vask/common/net/h3/qpack/qpack.h"

#include <gtest/gtest.h>

#include "tests/cpp/support/test_util.h"

namespace vask::common::h3 {
namespace {

using h3_test::chain_of;
using h3_test::hex_bytes;
using h3_test::to_hex;
using Kind = HeaderError::Kind;

// The QPACK reader is limited to the payload length, so a section can never read past its frame
// payload.
Result<qpack::FieldSection, HeaderError> decode(const BytesMut& payload, std::size_t chunk = 0) {
    auto chain = chain_of(payload, chunk);
    auto reader = chain.reader();
    qpack::Reader limited(reader, payload.size());
    return qpack::decode_field_section(limited);
}

// If decode wrongly succeeds, Malformed is returned after the EXPECT_FALSE failure has been
// recorded; the comparison alone would miss a case that expects Malformed.
Kind decode_error(const std::string& hex) {
    auto r = decode(hex_bytes(hex));
    EXPECT_FALSE(r.ok()) << hex;
    return r.ok() ? Kind::Malformed : r.error().kind;
}

TEST(Qpack, ConnectRequestEncodesByteExact) {
    PseudoHeaders p;
    p.method = "CONNECT";
    p.scheme = "https";
    p.authority = ".";
    p.path = "/x";
    p.protocol = "webtransport";
    BytesMut out;
    qpack::encode_field_section(p, {}, out);
    // After the 00 00 prefix, CF and D7 are static indexes 15 and 23 (low 6 bits). 50 and 51 are
    // name references 0 and 1 followed by literal values. 27 02 is a literal name: a 3-bit prefix
    // of 7 plus 2 gives 9 bytes for ":protocol", and its value follows.
    EXPECT_EQ(to_hex(out),
              "00 00 CF D7 50 01 2E 51 02 2F 78 27 02 3A 70 72 6F 74 6F 63 6F 6C 0C 77 65 62 74 72 61 6E 73 70 "
              "6F 72 74");
    // And it decodes back to the same pseudo-headers, in several chunkings.
    for (std::size_t chunk : {0, 1, 3}) {
        auto d = decode(out, chunk);
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(d->pseudo, p);
        EXPECT_TRUE(d->headers.empty());
    }
}

TEST(Qpack, RegularFieldsKeepOrderAndRepeatedValues) {
    PseudoHeaders p;
    p.status = "200";
    HeaderMap h;
    h.append("origin", "null");
    h.append("x-a", "1");
    h.append("origin", "second");
    h.append("content-type", "application/json");  // exact static match
    BytesMut out;
    qpack::encode_field_section(p, h, out);
    // :status 200 indexed (D9), origin by name reference (index 90 = 15 + 75), x-a literal, origin again,
    // the exact content-type entry (index 46).
    EXPECT_EQ(to_hex(out), "00 00 D9 5F 4B 04 6E 75 6C 6C 5F 4B 06 73 65 63 6F 6E 64 23 78 2D 61 01 31 EE");
    auto d = decode(out);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->pseudo.status, "200");
    // get_all returns the repeated origin values in the order they were appended.
    EXPECT_EQ(d->headers.get_all("origin"), (std::vector<std::string>{"null", "second"}));
    EXPECT_EQ(*d->headers.get("x-a"), "1");
    EXPECT_EQ(*d->headers.get("content-type"), "application/json");
}

// An exact name-and-value entry is preferred. Otherwise the first entry with the name is used,
// which is 24 for :status.
TEST(Qpack, StaticTableFindPrefersExactMatchThenFirstName) {
    auto m = qpack::static_table_find(":status", "421");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, qpack::StaticMatch::Kind::Exact);
    EXPECT_EQ(m->index, 69u);
    m = qpack::static_table_find(":status", "201");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, qpack::StaticMatch::Kind::Name);
    EXPECT_EQ(m->index, 24u);
    EXPECT_FALSE(qpack::static_table_find("x-unknown", ""));
}

TEST(Qpack, DecodesStatusAndIndexBounds) {
    auto d = decode(hex_bytes("00 00 D9"));
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->pseudo.status, "200");
    EXPECT_TRUE(d->headers.empty());

    // FF 23 is 63 + 35 = 98, the last static index; FF 24 (99) is refused below.
    d = decode(hex_bytes("00 00 FF 23"));
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d->headers.get("x-frame-options"), "sameorigin");
}

TEST(Qpack, RefusedSections) {
    struct Case {
        const char* hex;
        Kind kind;
    } cases[] = {
        {"00", Kind::UnexpectedEnd},
        {"", Kind::UnexpectedEnd},
        {"01 00", Kind::NotSupported},           // required insert count
        {"01 00 D9", Kind::NotSupported},
        {"00 00 80", Kind::NotSupported},        // dynamic indexed
        {"00 00 10", Kind::NotSupported},        // post-base indexed
        {"00 00 40 00", Kind::NotSupported},     // dynamic name reference
        {"00 00 00 00", Kind::NotSupported},     // post-base name reference
        {"00 00 FF 24", Kind::Malformed},        // index 99
        {"00 00 5F 54 00", Kind::Malformed},     // name reference index 99 (15 + 84)
        {"00 00 51", Kind::UnexpectedEnd},       // name reference without value
        {"00 00 51 05 2F", Kind::UnexpectedEnd},  // value shorter than announced
        {"00 00 23 78 2D 61", Kind::UnexpectedEnd},  // literal name without value
        {"00 00 FF", Kind::UnexpectedEnd},       // prefixed int cut off
        {"00 00 FF FF FF FF FF FF FF FF FF 01", Kind::Malformed},  // nine continuation bytes
        {"00 00 51 02 2F 0A", Kind::InvalidHeaderValue},
        {"00 00 51 02 2F 7F", Kind::InvalidHeaderValue},
        {"00 00 51 01 2F 51 01 2F", Kind::RepeatedPseudoHeader},
        {"00 00 22 20 20 01 31", Kind::InvalidHeaderName},  // name "  "
        {"00 00 22 3A 78 01 31", Kind::InvalidHeaderName},  // ":x" is no pseudo-header
        {"00 00 20 01 31", Kind::InvalidHeaderName},        // empty name
    };
    // Each hex section must fail with exactly the listed kind.
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.hex), c.kind) << c.hex;
}

// Exactly max_fields copies of FF 23 decode; one more makes the section Malformed instead of
// overflowing the map.
TEST(Qpack, SectionWithMoreFieldsThanTheMapHoldsIsRefused) {
    BytesMut at_limit = {0x00, 0x00};
    for (std::size_t i = 0; i < HeaderMap::max_fields; ++i) at_limit.insert(at_limit.end(), {0xFF, 0x23});
    auto d = decode(at_limit);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->headers.size(), HeaderMap::max_fields);
    at_limit.insert(at_limit.end(), {0xFF, 0x23});
    EXPECT_EQ(decode_error(to_hex(at_limit)), Kind::Malformed);
}

TEST(Qpack, ValueChecksAcceptTabAndHighBytesAndNameIsLowerCased) {
    // 23 gives a 3-byte literal name "X-A", which is stored lower-cased. The value bytes a, tab
    // and FF all pass the value check.
    auto d = decode(hex_bytes("00 00 23 58 2D 41 03 61 09 FF"));
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d->headers.get("x-a"), std::string("a\t\xFF"));
}

TEST(Qpack, PrefixedIntegers) {
    // 7F AD 01 with a 7-bit prefix is 300.
    auto chain = chain_of(hex_bytes("AD 01"));
    auto reader = chain.reader();
    qpack::Reader limited(reader, 2);
    // With a 7-bit prefix, the first byte 0x7F means continuation bytes follow. AD adds 0x2D = 45
    // and 01 adds 1·128, so the result is 127 + 45 + 128 = 300.
    auto v = qpack::decode_prefixed_int(0x7F, 7, limited);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, 300u);

    // The values straddle each prefix's limit (for example 6, 7 and 8 for 3 bits) and reach 2^63 −
    // 1. The decoder must consume exactly the continuation bytes written, leaving none in the
    // limited reader.
    for (std::uint64_t value : {0ull, 6ull, 7ull, 8ull, 127ull, 300ull, 1ull << 40, ~0ull >> 1}) {
        for (unsigned n : {3u, 4u, 6u, 7u}) {
            BytesMut out;
            qpack::encode_prefixed_int(0, n, value, out);
            auto c = chain_of(BytesMut(out.begin() + 1, out.end()));
            auto r = c.reader();
            qpack::Reader l(r, out.size() - 1);
            auto back = qpack::decode_prefixed_int(out[0], n, l);
            ASSERT_TRUE(back.ok()) << value << " " << n;
            EXPECT_EQ(*back, value);
            EXPECT_EQ(l.remaining(), 0u);
        }
    }
}

TEST(Qpack, HuffmanStrings) {
    auto h = qpack::huffman_decode(hex_bytes("A8 EB 10 64 9C BF"));
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(*h, "no-cache");
    // 13 bits of padding.
    h = qpack::huffman_decode(hex_bytes("A8 EB 10 64 9C BF FF"));
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().kind, Kind::Malformed);
    // The empty string.
    h = qpack::huffman_decode({});
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(*h, "");
    // EOS inside the string.
    h = qpack::huffman_decode(hex_bytes("FF FF FF FF 00"));
    EXPECT_FALSE(h.ok());
    // A code running past the end (padding that is not all ones).
    h = qpack::huffman_decode(hex_bytes("A8 EB 10 64 9C B0"));
    EXPECT_FALSE(h.ok());

    // RFC 7541 C.4 examples.
    h = qpack::huffman_decode(hex_bytes("F1 E3 C2 E5 F2 3A 6B A0 AB 90 F4 FF"));
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(*h, "www.example.com");
    h = qpack::huffman_decode(hex_bytes("25 A8 49 E9 5B A9 7D 7F"));
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(*h, "custom-key");

    // Every byte value round-trips.
    std::string all;
    // All 256 byte values, so codes of every length are encoded and decoded.
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    BytesMut enc;
    qpack::huffman_encode(all, enc);
    h = qpack::huffman_decode(enc);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(*h, all);
}

TEST(Qpack, HuffmanCodedNameAndValueInASection) {
    // Literal name "x-a" with H = 1 and value "no-cache" with H = 1.
    BytesMut name_enc, out = {0x00, 0x00};
    qpack::huffman_encode("x-a", name_enc);
    // 0x28 sets the literal-name pattern 001 with the Huffman flag (bit 3), and the encoded name
    // length goes in the 3-bit prefix.
    qpack::encode_prefixed_int(0x28, 3, name_enc.size(), out);
    out.insert(out.end(), name_enc.begin(), name_enc.end());
    // 86 is a value with H = 1 and length 6, followed by the 6-byte Huffman form of "no-cache".
    BytesMut v = hex_bytes("86 A8 EB 10 64 9C BF");
    out.insert(out.end(), v.begin(), v.end());
    auto d = decode(out);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d->headers.get("x-a"), "no-cache");
    // Huffman flag with length 0: the empty value.
    d = decode(hex_bytes("00 00 50 80"));
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->pseudo.authority, "");
}

TEST(Qpack, ErrorTexts) {
    EXPECT_EQ(HeaderError::of(Kind::Malformed).to_string(), "malformed");
    EXPECT_EQ(HeaderError::of(Kind::UnexpectedEnd).to_string(), "unexpected end");
    EXPECT_EQ(HeaderError::of(Kind::NotSupported).to_string(), "not supported");
    EXPECT_EQ(HeaderError::of(Kind::RepeatedPseudoHeader).to_string(), "repeated pseudo-header");
    EXPECT_EQ(HeaderError::of(Kind::InvalidHeaderName).to_string(), "invalid HTTP header name");
    EXPECT_EQ(HeaderError::of(Kind::InvalidHeaderValue).to_string(), "failed to parse header value");
    HeaderError e = HeaderError::of(Kind::InvalidEncoding);
    // utf8 holds the start index and the byte length of the bad sequence, which the text prints as
    // "2 bytes from index 3".
    e.utf8 = {3, 2};
    EXPECT_EQ(e.to_string(), "invalid utf-8 sequence of 2 bytes from index 3");
}

}  // namespace
}  // namespace vask::common::h3
