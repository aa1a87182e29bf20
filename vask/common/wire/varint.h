// QUIC variable-length integers (RFC 9000 section 16): 1, 2, 4 or 8 bytes, the two high bits of the first byte
// giving the length, the value below 2^62. Longer encodings than needed are accepted when reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "vask/common/wire/buffer_chain.h"

namespace vask::common::varint {

inline constexpr std::uint64_t max_value = (std::uint64_t{1} << 62) - 1;

// The number of bytes an integer takes, told by its first byte: 1, 2, 4 or 8.
constexpr unsigned length_of(std::uint8_t first) { return 1u << (first >> 6); }

// Reads one integer from any reader (a BufferChainReader or a LimitedReader). Fails (nullopt) when fewer bytes
// remain than the integer needs: with no byte left nothing is consumed; with a cut-off longer integer the first
// byte has been consumed (callers drop the reader).
template <class Reader>
std::optional<std::uint64_t> read_from(Reader& reader) {
    if (reader.remaining() == 0) return std::nullopt;
    std::uint8_t first = reader.get_u8();
    const unsigned length = length_of(first);
    std::uint64_t value = first & 0x3f;
    if (reader.remaining() < length - 1) return std::nullopt;
    for (unsigned i = 1; i < length; ++i) value = (value << 8) | reader.get_u8();
    return value;
}

inline std::optional<std::uint64_t> read(BufferChainReader& reader) { return read_from(reader); }

// The same from contiguous bytes at `position`, which moves past the integer when it was read whole.
inline std::optional<std::uint64_t> read(std::span<const std::uint8_t> data, std::size_t& position) {
    struct Cursor {
        std::span<const std::uint8_t> data;
        std::size_t position;
        std::uint64_t remaining() const { return position < data.size() ? data.size() - position : 0; }
        std::uint8_t get_u8() { return data[position++]; }
    } cursor{data, position};
    auto value = read_from(cursor);
    if (value) position = cursor.position;
    return value;
}

// The same within a LimitedReader's limit; what it reads counts against the limit.
template <class Inner>
std::optional<std::uint64_t> read_bounded(LimitedReader<Inner>& reader) {
    return read_from(reader);
}

// Writes the value (below 2^62) in its shortest form at `out`, which has room for encoded_size(value) bytes;
// returns that size.
unsigned write_to(std::uint64_t value, std::uint8_t* out);

// Appends the value (below 2^62) in its shortest form.
void write(std::uint64_t value, BytesMut& out);

// The number of bytes write() uses for the value.
constexpr unsigned encoded_size(std::uint64_t value) {
    return value < 64 ? 1 : value < (1u << 14) ? 2 : value < (1u << 30) ? 4 : 8;
}

}  // namespace vask::common::varint
