// Splitting received chunks into RPC frames: frames across and within chunks, bytes that can never form a frame,
// the frame size limit, and the cost of a large frame that arrives in many small chunks.
#include "vask/common/rpc/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <vector>

#include "vask/common/rpc/frame/reader.h"
#include "vask/common/rpc/frame/writer.h"

namespace vask::common::rpc {
namespace {

using V = std::vector<std::uint8_t>;

RpcStream detached_stream() {
    auto [tx, rx] = make_queue<stream_detail::WriterItem>();
    return RpcStream(vask::common::quic::RecvStream{}, RpcSender(std::move(tx)));
}

Bytes bytes_of(const V& v) { return Bytes(BytesMut(v)); }

V concat(std::initializer_list<V> parts) {
    V out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// [1, 9, nil, "hi"] and [2, "ev", {}]
const V response = {0x94, 0x01, 0x09, 0xC0, 0xA2, 'h', 'i'};
const V notification = {0x93, 0x02, 0xA2, 'e', 'v', 0x80};

std::optional<Bytes> take(RpcStream& s) {
    auto r = stream::take_buffered_message(s);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::nullopt;
}

TEST(RpcStreamReader, WholeFramesInOneChunkAndFramesAcrossChunks) {
    auto s = detached_stream();
    stream::add_chunk(s, bytes_of(concat({response, notification})));
    auto first = take(s);
    ASSERT_TRUE(first);
    EXPECT_EQ(V(first->begin(), first->end()), response);
    auto second = take(s);  // from what is buffered, without another chunk
    ASSERT_TRUE(second);
    EXPECT_EQ(V(second->begin(), second->end()), notification);
    EXPECT_FALSE(take(s));
    EXPECT_EQ(s.stats.bytes_copied, 0u);  // a frame inside one chunk is a view of it

    // One frame over three chunks, followed by the start of the next frame.
    V all = concat({response, notification});
    stream::add_chunk(s, bytes_of(V(all.begin(), all.begin() + 2)));
    EXPECT_FALSE(take(s));
    stream::add_chunk(s, bytes_of(V(all.begin() + 2, all.begin() + 5)));
    EXPECT_FALSE(take(s));
    stream::add_chunk(s, bytes_of(V(all.begin() + 5, all.begin() + 9)));
    auto split = take(s);
    ASSERT_TRUE(split);
    EXPECT_EQ(V(split->begin(), split->end()), response);
    EXPECT_EQ(s.pending_size(), 2u);  // the notification's first bytes stay pending
    EXPECT_FALSE(take(s));
    stream::add_chunk(s, bytes_of(V(all.begin() + 9, all.end())));
    auto rest = take(s);
    ASSERT_TRUE(rest);
    EXPECT_EQ(V(rest->begin(), rest->end()), notification);
}

TEST(RpcStreamReader, BytesThatCanNeverFormAFrameAreNotKept) {
    auto s = detached_stream();
    stream::add_chunk(s, bytes_of({0xC1, 0x93, 0x02}));
    EXPECT_FALSE(take(s));
    for (int i = 0; i < 100; ++i) stream::add_chunk(s, bytes_of(V(1000, 0x00)));
    EXPECT_FALSE(take(s));
    EXPECT_EQ(s.pending_size(), 0u);
}

TEST(RpcStreamReader, FramesBeyondTheLimitAreRefusedWithoutBufferingThem) {
    // A bin 32 announcing 4 GiB: refused as soon as its length field is there.
    auto s = detached_stream();
    stream::add_chunk(s, bytes_of({0x94, 0x01, 0x01, 0xC0, 0xC6, 0xFF, 0xFF, 0xFF, 0xFF}));
    auto r = stream::take_buffered_message(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, IoError::Kind::InvalidData);
    EXPECT_EQ(r.error().text(), "rpc frame larger than 16777216 bytes");

    // An array whose elements keep coming: refused once they pass the limit.
    auto t = detached_stream();
    stream::add_chunk(t, bytes_of({0x94, 0x01, 0x01, 0xC0, 0xDD, 0xFF, 0xFF, 0xFF, 0xFF}));
    bool refused = false;
    for (std::uint64_t sent = 0; sent <= max_frame_size + (1 << 16) && !refused; sent += 1 << 16) {
        stream::add_chunk(t, bytes_of(V(1 << 16, 0x01)));
        auto step = stream::take_buffered_message(t);
        if (!step.ok()) {
            refused = true;
            EXPECT_EQ(step.error().kind, IoError::Kind::InvalidData);
        } else {
            EXPECT_FALSE(step->has_value());
        }
    }
    EXPECT_TRUE(refused);
    EXPECT_LE(t.pending_size(), max_frame_size + (2u << 16));
}

// A ~5 MiB frame of a million small values arriving in chunks of 1, 2, 4, ... 65536 bytes (then again from 1).
// Rebuilding the pending buffer per chunk, or finding the frame's end from its start each time, would copy and
// scan hundreds of times the frame's size; here each byte is copied at most about three times (geometric growth)
// and each value header is looked at once.
TEST(RpcStreamReader, LargeFrameInSmallChunksCostsLinearWork) {
    V frame = {0x94, 0x01, 0x05, 0xC0, 0xDD};
    const std::uint32_t count = 5 * 1024 * 1024 / 5;
    for (int shift : {24, 16, 8, 0}) frame.push_back(static_cast<std::uint8_t>(count >> shift));
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t v = 0x10000 + (i & 0xFFFF);
        frame.insert(frame.end(), {0xCE, static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                   static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
    }
    V stream_bytes = concat({frame, notification});

    auto s = detached_stream();
    std::optional<Bytes> got;
    std::size_t pos = 0, size = 1, polls = 0;
    std::uint64_t rebuild_per_chunk = 0;  // what copying the pending bytes into a new buffer per chunk would cost
    while (pos < stream_bytes.size()) {
        std::size_t n = std::min(size, stream_bytes.size() - pos);
        if (!got && pos > 0) rebuild_per_chunk += pos + n;
        stream::add_chunk(s, bytes_of(V(stream_bytes.begin() + static_cast<long>(pos),
                                        stream_bytes.begin() + static_cast<long>(pos + n))));
        pos += n;
        size = size < 65536 ? size * 2 : 1;
        ++polls;
        if (!got) got = take(s);
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), frame.size());
    EXPECT_TRUE(V(got->begin(), got->end()) == frame);
    auto next = take(s);
    ASSERT_TRUE(next);
    EXPECT_EQ(V(next->begin(), next->end()), notification);

    EXPECT_GT(s.stats.chunks, 600u);
    EXPECT_EQ(s.stats.bytes_received, stream_bytes.size());
    EXPECT_LE(s.stats.bytes_copied, 3 * stream_bytes.size());
    EXPECT_LE(s.stats.bytes_scanned, stream_bytes.size());
    EXPECT_GT(rebuild_per_chunk, 100 * s.stats.bytes_copied);
    std::cout << "chunks " << s.stats.chunks << ", received " << s.stats.bytes_received << ", copied "
              << s.stats.bytes_copied << " (a rebuild per chunk: " << rebuild_per_chunk << "), scanned "
              << s.stats.bytes_scanned << "\n";

    auto message = frame::decode_message(got->span());
    ASSERT_TRUE(message.ok());
    ASSERT_TRUE(message->response());
    EXPECT_EQ(message->response()->id, 5u);
}

}  // namespace
}  // namespace vask::common::rpc
