/*
 * Exercises BufferChain, a sequence of byte chunks read through a cursor that tracks the chunk
 * index, the offset inside that chunk, the position from the start and the bytes remaining. Reads
 * that cross chunk borders, consume() dropping bytes from the front, and the skipping of empty
 * chunks are checked. LimitedReader caps how much of another reader may be read while advancing
 * that reader. Reading past the end must abort with "unexpected end of data".
 */
#include "vask/common/wire/buffer_chain.h"

#include <gtest/gtest.h>

#include <vector>

namespace vask::common {
namespace {

Bytes bytes(std::vector<std::uint8_t> v) { return Bytes(std::move(v)); }

// One chunk per list entry, kept in order.
BufferChain chain_of(std::initializer_list<std::vector<std::uint8_t>> chunks) {
    BufferChain chain;
    for (const auto& c : chunks) chain.append(bytes(c));
    return chain;
}

TEST(BufferChain, CopyAcrossThreeChunksLeavesCursorAtNextChunk) {
    BufferChain chain = chain_of({{1}, {2, 3}, {4}, {5, 6}});
    auto reader = chain.reader();
    std::uint8_t out[4];
    // Four bytes end exactly at the end of chunk 2. The cursor must then sit at the start of chunk
    // 3 rather than at the end of chunk 2.
    reader.copy_to_slice(out, 4);
    EXPECT_EQ((std::vector<std::uint8_t>(out, out + 4)), (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(reader.index(), 3u);
    EXPECT_EQ(reader.offset(), 0u);
    EXPECT_EQ(reader.position(), 4u);
    EXPECT_EQ(reader.remaining(), 2u);
}

TEST(BufferChain, ReadingLastByteOfChunkAndOfChain) {
    BufferChain chain = chain_of({{1, 2}, {3}});
    auto reader = chain.reader();
    reader.get_u8();
    // Taking the last byte of chunk 0 moves the cursor straight to chunk 1 at offset 0.
    EXPECT_EQ(reader.get_u8(), 2);
    EXPECT_EQ(reader.index(), 1u);
    EXPECT_EQ(reader.offset(), 0u);
    EXPECT_EQ(reader.get_u8(), 3);
    EXPECT_EQ(reader.remaining(), 0u);
    // At the end, chunk() gives an empty view rather than failing.
    EXPECT_TRUE(reader.chunk().empty());
}

TEST(BufferChain, ConsumeWholeNoneAndPartial) {
    BufferChain chain = chain_of({{1, 2, 3}, {4, 5}});
    chain.consume(0);
    EXPECT_EQ(chain.total(), 5u);
    // Dropping 4 bytes removes the whole first chunk and one byte of the second, which leaves {5}
    // as the only chunk. A fresh reader starts at position 0.
    chain.consume(4);
    EXPECT_EQ(chain.total(), 1u);
    EXPECT_EQ(chain.chunk_count(), 1u);
    auto reader = chain.reader();
    EXPECT_EQ(reader.position(), 0u);
    EXPECT_EQ(reader.get_u8(), 5);
    BufferChain all = chain_of({{1}, {2}});
    // Consuming exactly the total leaves no chunks at all.
    all.consume(2);
    EXPECT_TRUE(all.empty());
    EXPECT_EQ(all.chunk_count(), 0u);
}

TEST(BufferChain, ConsumeEndingInsideChunkKeepsItsTail) {
    BufferChain chain = chain_of({{1, 2, 3}, {4, 5, 6}});
    // Ending inside the first chunk keeps its tail {2,3} as the new first chunk.
    chain.consume(1);
    auto reader = chain.reader();
    EXPECT_EQ(reader.chunk().size(), 2u);
    EXPECT_EQ(reader.get_u8(), 2);
}

TEST(BufferChain, EmptyChunksAreIgnored) {
    BufferChain chain;
    chain.append(Bytes());
    chain.append(bytes({7}));
    chain.append(Bytes());
    // Empty appends store nothing.
    EXPECT_EQ(chain.chunk_count(), 1u);
    auto reader = chain.reader();
    EXPECT_EQ(reader.get_u8(), 7);
}

TEST(BufferChain, CopyToBytesCopiesAcrossChunks) {
    BufferChain chain = chain_of({{1, 2}, {3, 4, 5}});
    auto reader = chain.reader();
    reader.advance(1);
    Bytes b = reader.copy_to_bytes(3);
    EXPECT_EQ(b, (std::vector<std::uint8_t>{2, 3, 4}));
    // A zero-length copy yields empty bytes and leaves the cursor where it is.
    EXPECT_EQ(reader.copy_to_bytes(0).size(), 0u);
    EXPECT_EQ(reader.remaining(), 1u);
}

TEST(BufferChain, LimitedReadersNestAndReportTheSmallerLimit) {
    BufferChain chain = chain_of({{1, 2, 3}, {4, 5, 6}});
    auto reader = chain.reader();
    // A limit of 0 gives an empty view and does not move the reader.
    LimitedReader none(reader, 0);
    EXPECT_EQ(none.remaining(), 0u);
    EXPECT_TRUE(none.chunk().empty());
    LimitedReader outer(reader, 5);
    // The inner limit of 2 is below the outer's 5, so 2 wins. Advancing inner also advances outer
    // and the underlying reader.
    LimitedReader inner(outer, 2);
    EXPECT_EQ(inner.remaining(), 2u);
    EXPECT_EQ(inner.chunk().size(), 2u);
    inner.advance(2);
    EXPECT_EQ(outer.remaining(), 3u);
    LimitedReader wide(outer, 100);
    // A limit above what the outer view allows reports the outer's 3.
    EXPECT_EQ(wide.remaining(), 3u);
    std::uint8_t out[3];
    wide.copy_to_slice(out, 3);
    EXPECT_EQ(out[2], 5);
    // The 2 bytes read through inner and the 3 read through wide all advanced the one underlying
    // reader.
    EXPECT_EQ(reader.position(), 5u);
}

TEST(BufferChainDeath, ReadingPastTheEndIsFatal) {
    BufferChain chain = chain_of({{1}});
    // The process must die, and its output must contain the message.
    EXPECT_DEATH(
        {
            auto reader = chain.reader();
            reader.advance(2);
        },
        "unexpected end of data");
}

}  // namespace
}  // namespace vask::common
