#include "vask/common/wire/varint.h"

namespace vask::common::varint {

void write(std::uint64_t value, BytesMut& out) {
    unsigned length = encoded_size(value);
    std::uint64_t tag = length == 1 ? 0 : length == 2 ? 1 : length == 4 ? 2 : 3;
    std::uint64_t encoded = value | (tag << (8 * length - 2));
    for (unsigned i = length; i-- > 0;) out.push_back(static_cast<std::uint8_t>(encoded >> (8 * i)));
}

}  // namespace vask::common::varint
