/*
 * Implements the reader cursor over a BufferChain and the chain's front trimming. A reader keeps
 * three values: the chunk index, the offset inside that chunk, and the count of bytes read so far.
 * remaining() subtracts that count from the chain's live total. consume() pops and trims front
 * chunks, which shifts chunk indexes, so a reader made before a consume no longer matches the
 * chain.
 */
#include "vask/common/wire/buffer_chain.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vask::common {

// Never returns. Every read that would pass the end of the chain ends here.
void buffer_chain_unexpected_end() {
    std::fputs("fatal: unexpected end of data\n", stderr);
    std::abort();
}

// Reads the chain's current total, so bytes appended after the reader was made are counted too.
std::uint64_t BufferChainReader::remaining() const { return chain_->total_ - position_; }

std::span<const std::uint8_t> BufferChainReader::chunk() const {
    if (index_ >= chain_->chunks_.size()) return {};
    const Bytes& c = chain_->chunks_[index_];
    return c.span().subspan(offset_);
}

// Example with chunks of 3 and 5 bytes, cursor at offset 1, advance(4): left is 2, so the cursor
// moves to chunk 1 with n 2; then left is 5, so it ends at offset 2. When n equals left, the
// cursor steps to the next chunk's start, so it never rests at a chunk's end.
void BufferChainReader::advance(std::uint64_t n) {
    while (n > 0) {
        if (index_ >= chain_->chunks_.size()) buffer_chain_unexpected_end();
        std::uint64_t left = chain_->chunks_[index_].size() - offset_;
        if (n < left) {
            offset_ += n;
            position_ += n;
            return;
        }
        position_ += left;
        ++index_;
        offset_ = 0;
        n -= left;
    }
}

std::uint8_t BufferChainReader::get_u8() {
    if (index_ >= chain_->chunks_.size()) buffer_chain_unexpected_end();
    const Bytes& c = chain_->chunks_[index_];
    std::uint8_t b = c[offset_];
    ++position_;
    // Same rule as advance: on the last byte of a chunk the cursor steps to the next chunk.
    if (++offset_ == c.size()) {
        ++index_;
        offset_ = 0;
    }
    return b;
}

void BufferChainReader::copy_to_slice(std::uint8_t* destination, std::uint64_t n) {
    // Checks the whole count before copying anything.
    if (n > remaining()) buffer_chain_unexpected_end();
    while (n > 0) {
        auto c = chunk();
        if (c.empty()) buffer_chain_unexpected_end();
        std::uint64_t take = c.size() < n ? c.size() : n;
        std::memcpy(destination, c.data(), take);
        destination += take;
        advance(take);
        n -= take;
    }
}

// Copies through a LimitedReader so the last chunk is cut at n bytes.
Bytes BufferChainReader::copy_to_bytes(std::uint64_t n) {
    if (n > remaining()) buffer_chain_unexpected_end();
    BytesMut out;
    out.reserve(n);
    LimitedReader limited(*this, n);
    while (limited.remaining() > 0) {
        auto c = limited.chunk();
        out.insert(out.end(), c.begin(), c.end());
        limited.advance(c.size());
    }
    return Bytes(std::move(out));
}

void BufferChain::consume(std::uint64_t n) {
    // total_ is reduced first. The loop then removes front chunks until n ends inside one, which
    // is trimmed in place.
    if (n > total_) buffer_chain_unexpected_end();
    total_ -= n;
    while (n > 0) {
        Bytes& front = chunks_.front();
        if (n < front.size()) {
            front.advance(n);
            return;
        }
        n -= front.size();
        chunks_.pop_front();
    }
}

}  // namespace vask::common
