// Byte-level helpers of the encryption envelopes: the envelope magic, a MessagePack reading cursor with the
// strict rules envelopes are read by, a writer into a fixed caller-sized buffer, and value skipping.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace uxo::crypto {

// "KAVO", 0x01, "Qel": the first 8 bytes of every message and user-data envelope.
inline constexpr std::array<std::uint8_t, 8> kEnvelopeMagic = {'K', 'A', 'V', 'O', 0x01, 'Q', 'e', 'l'};

// A voice datagram kind with this bit set is an encrypted datagram.
inline constexpr std::uint8_t kEncryptedKindBit = 0x40;

inline bool has_envelope_magic(std::span<const std::uint8_t> value) {
    return value.size() >= kEnvelopeMagic.size() &&
           std::memcmp(value.data(), kEnvelopeMagic.data(), kEnvelopeMagic.size()) == 0;
}

// Reads MessagePack headers and integers from `data` starting at `pos`. Every read returns false on a wrong
// type, a value out of range or bytes missing; the position is then unspecified.
class EnvelopeReader {
public:
    EnvelopeReader(std::span<const std::uint8_t> data, std::size_t pos = 0) : data_(data), pos_(pos) {}

    std::size_t pos() const { return pos_; }
    std::size_t remaining() const { return data_.size() - pos_; }
    std::span<const std::uint8_t> data() const { return data_; }

    // fixarray, array 16, array 32
    bool read_array_header(std::uint32_t& count);
    // bin 8, bin 16, bin 32 (the length only; the bytes are not checked to be present)
    bool read_bin_header(std::uint32_t& len);
    // Any integer form (positive and negative fixint, uint 8..64, int 8..64) whose value lies in [0, max].
    bool read_int(std::uint64_t max, std::uint64_t& value);
    // Unsigned forms only (positive fixint, uint 8..64).
    bool read_uint(std::uint64_t& value);
    // Skips n raw bytes.
    bool skip(std::size_t n);

private:
    bool take(std::size_t n, const std::uint8_t*& p);

    std::span<const std::uint8_t> data_;
    std::size_t pos_;
};

// Writes into [data, data + capacity) from `pos`; every write returns false when the bytes do not fit (the
// buffer content is then unspecified).
class BoundedWriter {
public:
    BoundedWriter(std::uint8_t* data, std::size_t capacity, std::size_t pos = 0)
        : data_(data), capacity_(capacity), pos_(pos) {}

    std::uint8_t* data() const { return data_; }
    std::size_t capacity() const { return capacity_; }
    std::size_t pos() const { return pos_; }
    std::size_t room() const { return capacity_ - pos_; }

    bool put(std::uint8_t byte) {
        if (pos_ >= capacity_) return false;
        data_[pos_++] = byte;
        return true;
    }
    bool put(std::span<const std::uint8_t> bytes) {
        if (bytes.size() > room()) return false;
        if (!bytes.empty()) std::memcpy(data_ + pos_, bytes.data(), bytes.size());
        pos_ += bytes.size();
        return true;
    }
    // Reserves n bytes for the caller to fill and returns where they start.
    std::uint8_t* reserve(std::size_t n) {
        if (n > room()) return nullptr;
        std::uint8_t* p = data_ + pos_;
        pos_ += n;
        return p;
    }
    // Shortest forms of MessagePack.
    bool write_uint(std::uint64_t v);
    bool write_array_header(std::uint64_t count);
    bool write_bin_header(std::uint64_t len);

private:
    bool put_be(std::uint64_t v, int bytes);

    std::uint8_t* data_;
    std::size_t capacity_;
    std::size_t pos_;
};

namespace utils {

// Skips one complete MessagePack value (containers with everything inside them). False when the bytes end
// while a value or a container's element is still expected, or on the never-used marker 0xc1.
bool skip_value(EnvelopeReader& reader);

// The number of complete top-level values in `bytes`, or none when the last one is incomplete or a marker
// 0xc1 appears.
std::optional<std::uint64_t> skip_values(std::span<const std::uint8_t> bytes);

}  // namespace utils

}  // namespace uxo::crypto
