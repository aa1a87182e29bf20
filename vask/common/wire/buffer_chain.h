// A queue of received byte chunks read through one cursor, so that a unit (frame, field section, integer) may
// straddle chunk borders. Decoders read through a BufferChainReader or a LimitedReader; the caller consumes the
// bytes of a unit only once it has been decoded completely, so an incomplete unit is simply decoded again from
// its start when more bytes have arrived.
#pragma once

#include <cstdint>
#include <deque>
#include <span>

#include "vask/common/bytes.h"

namespace vask::common {

class BufferChain;

// Fatal consistency failure of the chain: a read past the bytes that the remaining count promised.
[[noreturn]] void buffer_chain_unexpected_end();

class BufferChainReader {
public:
    explicit BufferChainReader(const BufferChain& chain) : chain_(&chain) {}

    std::uint64_t remaining() const;
    // The contiguous bytes from the cursor to the end of the current chunk; empty at the end of the chain.
    std::span<const std::uint8_t> chunk() const;
    void advance(std::uint64_t n);
    std::uint8_t get_u8();
    void copy_to_slice(std::uint8_t* destination, std::uint64_t n);
    Bytes copy_to_bytes(std::uint64_t n);
    std::uint64_t position() const { return position_; }

    // Cursor state, exposed for tests of the chunk-border rules.
    std::uint64_t index() const { return index_; }
    std::uint64_t offset() const { return offset_; }

private:
    const BufferChain* chain_;
    std::uint64_t index_ = 0;
    std::uint64_t offset_ = 0;
    std::uint64_t position_ = 0;
};

// A cursor bounded to the next `limit` bytes of another reader (a BufferChainReader or another LimitedReader).
template <class Inner>
class LimitedReader {
public:
    LimitedReader(Inner& inner, std::uint64_t limit) : inner_(&inner), limit_(limit) {}

    std::uint64_t remaining() const {
        std::uint64_t r = inner_->remaining();
        return r < limit_ ? r : limit_;
    }
    std::uint64_t limit() const { return limit_; }
    std::span<const std::uint8_t> chunk() const {
        auto c = inner_->chunk();
        return c.size() > limit_ ? c.first(static_cast<std::size_t>(limit_)) : c;
    }
    void advance(std::uint64_t n) {
        check(n);
        inner_->advance(n);
        limit_ -= n;
    }
    std::uint8_t get_u8() {
        check(1);
        --limit_;
        return inner_->get_u8();
    }
    void copy_to_slice(std::uint8_t* destination, std::uint64_t n) {
        check(n);
        inner_->copy_to_slice(destination, n);
        limit_ -= n;
    }
    Bytes copy_to_bytes(std::uint64_t n) {
        check(n);
        limit_ -= n;
        return inner_->copy_to_bytes(n);
    }

private:
    void check(std::uint64_t n) const {
        if (n > limit_) buffer_chain_unexpected_end();
    }
    Inner* inner_;
    std::uint64_t limit_;
};

template <class Inner>
LimitedReader(Inner&, std::uint64_t) -> LimitedReader<Inner>;

class BufferChain {
public:
    // Appends a chunk without copying its bytes. Empty chunks are ignored, so no reader ever rests on one.
    void append(Bytes chunk) {
        if (chunk.empty()) return;
        total_ += chunk.size();
        chunks_.push_back(std::move(chunk));
    }
    BufferChainReader reader() const { return BufferChainReader(*this); }
    // Removes n bytes from the front, releasing chunks wholly covered and trimming the one the n bytes end in.
    void consume(std::uint64_t n);
    std::uint64_t total() const { return total_; }
    bool empty() const { return total_ == 0; }
    std::size_t chunk_count() const { return chunks_.size(); }

private:
    friend class BufferChainReader;
    std::deque<Bytes> chunks_;
    std::uint64_t total_ = 0;
};

}  // namespace vask::common
