// Immutable, reference-counted byte buffers. A Bytes is a view into a shared allocation: copying or slicing
// one never copies the bytes, so frames and received chunks pass between tasks for free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace vask::common {

// A growable byte buffer that writers append to before freezing it into Bytes.
using BytesMut = std::vector<std::uint8_t>;

class Bytes {
public:
    Bytes() = default;

    // Takes ownership of the buffer without copying it.
    explicit Bytes(BytesMut&& buffer)
        : storage_(std::make_shared<const BytesMut>(std::move(buffer))),
          data_(storage_->data()),
          size_(storage_->size()) {}

    static Bytes copy_from(std::span<const std::uint8_t> data) { return Bytes(BytesMut(data.begin(), data.end())); }
    static Bytes copy_from(std::string_view text) {
        return copy_from(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const std::uint8_t* begin() const { return data_; }
    const std::uint8_t* end() const { return data_ + size_; }
    std::uint8_t operator[](std::size_t i) const { return data_[i]; }
    std::span<const std::uint8_t> span() const { return {data_, size_}; }
    operator std::span<const std::uint8_t>() const { return span(); }

    // A view of [offset, offset + length) sharing this buffer's allocation. The range must lie within it.
    Bytes slice(std::size_t offset, std::size_t length) const {
        Bytes out;
        out.storage_ = storage_;
        out.data_ = data_ + offset;
        out.size_ = length;
        return out;
    }
    Bytes slice_from(std::size_t offset) const { return slice(offset, size_ - offset); }
    // A view of `inner`, which must lie within this buffer (e.g. a decoder's result span), sharing its allocation.
    Bytes slice_ref(std::span<const std::uint8_t> inner) const {
        return inner.empty() ? Bytes() : slice(static_cast<std::size_t>(inner.data() - data_), inner.size());
    }

    // Drops the first n bytes from this view (n must not exceed size()).
    void advance(std::size_t n) {
        data_ += n;
        size_ -= n;
    }

    friend bool operator==(const Bytes& a, const Bytes& b) {
        return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
    }
    friend bool operator==(const Bytes& a, std::span<const std::uint8_t> b) {
        return a.size_ == b.size() && (a.size_ == 0 || std::memcmp(a.data_, b.data(), a.size_) == 0);
    }

private:
    std::shared_ptr<const BytesMut> storage_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace vask::common
