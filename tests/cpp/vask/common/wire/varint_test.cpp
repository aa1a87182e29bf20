/*
 * Tests the QUIC variable-length integer. The top two bits of the first byte choose a length of 1,
 * 2, 4 or 8 bytes, and the remaining bits hold the value big-endian. Writes must produce the
 * shortest form. Reads come from a BufferChain reader, from a contiguous vector with a position
 * index, or through a LimitedReader. Longer forms than needed are accepted, and input that is cut
 * off yields nullopt.
 */
#include "vask/common/wire/varint.h"

#include <gtest/gtest.h>

#include <vector>

namespace vask::common {
namespace {

// A value and its shortest encoding.
struct Case {
    std::uint64_t value;
    std::vector<std::uint8_t> encoded;
};

// RFC 9000 appendix A.1 examples plus the length boundaries.
const Case cases[] = {
    {0, {0x00}},
    {37, {0x25}},
    {63, {0x3f}},
    {64, {0x40, 0x40}},
    {15293, {0x7b, 0xbd}},
    {16383, {0x7f, 0xff}},
    {16384, {0x80, 0x00, 0x40, 0x00}},
    {494878333, {0x9d, 0x7f, 0x3e, 0x7d}},
    {(1u << 30) - 1, {0xbf, 0xff, 0xff, 0xff}},
    {1u << 30, {0xc0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
    {151288809941952652ull, {0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}},
    {varint::max_value, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
};

TEST(Varint, WritesShortestFormAndReadsBack) {
    for (const auto& c : cases) {
        BytesMut out;
        varint::write(c.value, out);
        EXPECT_EQ(out, c.encoded) << c.value;
        // encoded_size must agree with the byte count that write produced.
        EXPECT_EQ(varint::encoded_size(c.value), c.encoded.size());
        BufferChain chain;
        // One byte per chunk: every integer straddles chunk borders.
        for (auto b : c.encoded) chain.append(Bytes(BytesMut{b}));
        auto reader = chain.reader();
        // Reading consumes exactly the encoded length, so nothing is left afterwards.
        EXPECT_EQ(varint::read(reader), c.value);
        EXPECT_EQ(reader.remaining(), 0u);
    }
}

TEST(Varint, OverLongEncodingsAreAccepted) {
    // The value 37 in its 2, 4 and 8 byte forms; the first bytes 0x40, 0x80 and 0xc0 select those
    // lengths.
    const std::vector<std::vector<std::uint8_t>> forms = {
        {0x40, 0x25}, {0x80, 0x00, 0x00, 0x25}, {0xc0, 0, 0, 0, 0, 0, 0, 0x25}};
    for (const auto& f : forms) {
        BufferChain chain;
        chain.append(Bytes(BytesMut(f)));
        auto reader = chain.reader();
        EXPECT_EQ(varint::read(reader), 37u);
    }
}

TEST(Varint, CutOffInput) {
    BufferChain empty;
    auto r0 = empty.reader();
    // An empty chain gives nullopt without consuming anything.
    EXPECT_EQ(varint::read(r0), std::nullopt);
    EXPECT_EQ(r0.position(), 0u);

    BufferChain chain;
    // 0x80 announces four bytes, but only three are present.
    chain.append(Bytes(BytesMut{0x80, 0x00, 0x40}));
    auto r1 = chain.reader();
    EXPECT_EQ(varint::read(r1), std::nullopt);
    // Unlike the contiguous read below, the chain reader is not rewound after a failure.
    EXPECT_EQ(r1.position(), 1u);  // the first byte was consumed
}

TEST(Varint, ContiguousBytes) {
    for (const auto& c : cases) {
        std::uint8_t fixed[8];
        // write_to returns the number of bytes written. Eight bytes hold the longest form.
        ASSERT_EQ(varint::write_to(c.value, fixed), c.encoded.size());
        EXPECT_EQ(std::vector<std::uint8_t>(fixed, fixed + c.encoded.size()), c.encoded) << c.value;
        std::vector<std::uint8_t> data = c.encoded;
        data.push_back(0xAA);  // a byte behind it stays unread
        std::size_t position = 0;
        // Reading starts at position and advances it by the encoded length, leaving the trailing
        // 0xAA unread.
        EXPECT_EQ(varint::read(data, position), c.value);
        EXPECT_EQ(position, c.encoded.size());
    }
    // A cut-off integer leaves the position where it was.
    const std::vector<std::uint8_t> cut = {0x00, 0x80, 0x00, 0x40};
    // Position 1 points at 0x80, which needs four bytes where only three remain.
    std::size_t position = 1;
    EXPECT_EQ(varint::read(cut, position), std::nullopt);
    EXPECT_EQ(position, 1u);
    // Position equal to the size means nothing is left to read.
    position = 4;
    EXPECT_EQ(varint::read(cut, position), std::nullopt);
}

TEST(Varint, BoundedReadCountsAgainstTheLimit) {
    BufferChain chain;
    chain.append(Bytes(BytesMut{0x40, 0x40, 0x05}));
    auto reader = chain.reader();
    // The first integer is 0x40 0x40: prefix 01 means two bytes, value 0x0040 = 64.
    LimitedReader limited(reader, 1);
    EXPECT_EQ(varint::read_bounded(limited), std::nullopt);  // 2-byte integer, 1 byte allowed

    auto reader2 = chain.reader();
    LimitedReader limited2(reader2, 3);
    // A limit of 3 covers the two-byte 64 and the one-byte 0x05.
    EXPECT_EQ(varint::read_bounded(limited2), 64u);
    EXPECT_EQ(limited2.remaining(), 1u);
    EXPECT_EQ(varint::read_bounded(limited2), 5u);
    EXPECT_EQ(limited2.remaining(), 0u);
}

}  // namespace
}  // namespace vask::common
