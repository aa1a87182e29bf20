/*
 * Draws bytes from libcrypto's RAND_bytes through fill, which throws on any failure, and builds
 * integers, a unit fraction and hexadecimal client ids on top of it.
 */
#include "vask/common/random.h"

#include <openssl/rand.h>

#include <climits>
#include <cstdio>

namespace vask::common::random {

void fill(std::span<std::uint8_t> out) {
    // RAND_bytes takes an int length; larger requests are split.
    std::size_t offset = 0;
    while (offset < out.size()) {
        const std::size_t n = std::min<std::size_t>(out.size() - offset, INT_MAX);
        if (RAND_bytes(out.data() + offset, static_cast<int>(n)) != 1) throw RandomSourceError();
        offset += n;
    }
}

std::uint32_t next_u32() {
    std::uint8_t b[4];
    fill(b);
    // The bytes are joined little-endian: {0x01, 0x02, 0x03, 0x04} gives 0x04030201.
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

std::uint64_t next_u64() {
    // The first call supplies the low 32 bits and the second the high 32.
    return static_cast<std::uint64_t>(next_u32()) | static_cast<std::uint64_t>(next_u32()) << 32;
}

float unit_f32() {
    // The conversion rounds to nearest, so the top 128 integers give exactly 2^32 * 2^-32 = 1.0.
    return static_cast<float>(next_u32()) * 2.3283064e-10f;
}

std::string client_uid() {
    std::uint8_t b[16];
    fill(b);
    // Bytes 6 and 8 keep only some of their random bits and get fixed bits set before formatting.
    b[6] = static_cast<std::uint8_t>((b[6] & 0xB0) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x40) | 0x80);
    // Each group prints its bytes little-endian, so bytes 4 and 5 holding 0x34, 0x12 print as
    // "1234".
    auto le16 = [&](int i) { return static_cast<unsigned>(b[i] | b[i + 1] << 8); };
    auto le32 = [&](int i) {
        return static_cast<unsigned long>(b[i]) | static_cast<unsigned long>(b[i + 1]) << 8 |
               static_cast<unsigned long>(b[i + 2]) << 16 | static_cast<unsigned long>(b[i + 3]) << 24;
    };
    // The 37 characters plus the terminator fit in 40.
    char text[40];
    std::snprintf(text, sizeof text, "%08lX-%04X-%04X-%04X-%04X-%08lX", le32(0), le16(4), le16(6), le16(8), le16(10),
                  le32(12));
    return text;
}

const std::string& process_client_uid() {
    static const std::string uid = client_uid();  // initialised once, thread-safe
    return uid;
}

}  // namespace vask::common::random
