// QUIC variable-length integers (RFC 9000 section 16): 1, 2, 4 or 8 bytes, the two high bits of the first byte
// giving the length, the value below 2^62. Longer encodings than needed are accepted when reading.
#pragma once

#include <cstdint>
#include <optional>

#include "vask/common/wire/buffer_chain.h"

namespace vask::common::varint {

inline constexpr std::uint64_t max_value = (std::uint64_t{1} << 62) - 1;

// Reads one integer from any reader (a BufferChainReader or a LimitedReader). Fails (nullopt) when fewer bytes
// remain than the integer needs: with no byte left nothing is consumed; with a cut-off longer integer the first
// byte has been consumed (callers drop the reader).
template <class Reader>
std::optional<std::uint64_t> read_from(Reader& reader) {
    if (reader.remaining() == 0) return std::nullopt;
    std::uint8_t first = reader.get_u8();
    unsigned length = 1u << (first >> 6);
    std::uint64_t value = first & 0x3f;
    if (reader.remaining() < length - 1) return std::nullopt;
    for (unsigned i = 1; i < length; ++i) value = (value << 8) | reader.get_u8();
    return value;
}

inline std::optional<std::uint64_t> read(BufferChainReader& reader) { return read_from(reader); }

// The same within a LimitedReader's limit; what it reads counts against the limit.
template <class Inner>
std::optional<std::uint64_t> read_bounded(LimitedReader<Inner>& reader) {
    return read_from(reader);
}

// Appends the value (below 2^62) in its shortest form.
void write(std::uint64_t value, BytesMut& out);

// The number of bytes write() uses for the value.
constexpr unsigned encoded_size(std::uint64_t value) {
    return value < 64 ? 1 : value < (1u << 14) ? 2 : value < (1u << 30) ? 4 : 8;
}

}  // namespace vask::common::varint
