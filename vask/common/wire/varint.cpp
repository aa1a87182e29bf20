/*
 * Writes values in the shortest 1, 2, 4 or 8 byte big-endian form, with the length tag in the top
 * two bits.
 */
#include "vask/common/wire/varint.h"

namespace vask::common::varint {

unsigned write_to(std::uint64_t value, std::uint8_t* out) {
    const unsigned length = encoded_size(value);
    const std::uint64_t tag = length == 1 ? 0 : length == 2 ? 1 : length == 4 ? 2 : 3;
    // Example: 300 takes 2 bytes and tag 1, so 300 | 1<<14 gives bytes 0x41 0x2C.
    const std::uint64_t encoded = value | (tag << (8 * length - 2));
    for (unsigned i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(encoded >> (8 * (length - 1 - i)));
    return length;
}

void write(std::uint64_t value, BytesMut& out) {
    std::uint8_t encoded[8];
    const unsigned length = write_to(value, encoded);
    out.insert(out.end(), encoded, encoded + length);
}

}  // namespace vask::common::varint
