/*
 * Encodes and decodes base64 with two alphabets through one shared encoder and one shared decoder;
 * the public functions only choose the alphabet, lookup table and padding rule. Tables are built
 * at compile time and map each byte to its 6-bit value or kInvalid. Decoding reads whole quads in
 * bulk, then reads the final group one character at a time, so that padding, length and leftover
 * bits can be checked there.
 */
#include "vask/common/wire/base64.h"

#include <array>

namespace vask::common::base64 {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

using Table = std::array<std::uint8_t, 256>;

constexpr Table make_table(const char* alphabet) {
    Table t{};
    for (auto& v : t) v = kInvalid;
    // A byte outside the alphabet keeps kInvalid, "=" included, so padding is handled apart from
    // the table.
    for (int i = 0; i < 64; ++i) t[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return t;
}

constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlTable = make_table(kUrl);

enum class Padding { RequireCanonical, RequireNone };

std::string encode(std::span<const std::uint8_t> data, const char* alphabet, bool pad) {
    std::string out;
    // Room for the padded length: 5 bytes give (5+2)/3*4 = 8.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v = static_cast<std::uint32_t>(data[i]) << 16 | static_cast<std::uint32_t>(data[i + 1]) << 8 |
                                data[i + 2];
        out.push_back(alphabet[v >> 18 & 63]);
        out.push_back(alphabet[v >> 12 & 63]);
        out.push_back(alphabet[v >> 6 & 63]);
        out.push_back(alphabet[v & 63]);
    }
    const std::size_t rest = data.size() - i;
    // One leftover byte gives two symbols and two bytes give three, with the spare low bits zero,
    // as the strict decoder requires.
    if (rest == 1) {
        const std::uint32_t v = static_cast<std::uint32_t>(data[i]) << 16;
        out.push_back(alphabet[v >> 18 & 63]);
        out.push_back(alphabet[v >> 12 & 63]);
        if (pad) out.append("==");
    } else if (rest == 2) {
        const std::uint32_t v = static_cast<std::uint32_t>(data[i]) << 16 | static_cast<std::uint32_t>(data[i + 1]) << 8;
        out.push_back(alphabet[v >> 18 & 63]);
        out.push_back(alphabet[v >> 12 & 63]);
        out.push_back(alphabet[v >> 6 & 63]);
        if (pad) out.push_back(kPad);
    }
    return out;
}

DecodeError invalid_symbol(std::size_t offset, std::uint8_t symbol) {
    return {DecodeError::Kind::InvalidSymbol, symbol, offset};
}

// The input is read as complete quads followed by a final group of at most four characters that may hold
// padding. Errors are reported for the first offending character in reading order.
Result<BytesMut, DecodeError> decode(std::string_view text, const Table& table, Padding padding) {
    const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t len = text.size();
    const std::size_t rem = len % 4;

    // A lone trailing character that is no symbol at all (often a stray newline) is the more useful report.
    if (rem == 1) {
        const std::uint8_t last = in[len - 1];
        if (last != kPad && table[last] == kInvalid) return fail(invalid_symbol(len - 1, last));
    }
    // The last quad is left to the final group even when complete, since it may hold padding.
    std::size_t body = len - rem;
    // Example: length 8 gives body 4, so the second quad is read below as the final group; length
    // 6 also gives body 4, with a final group of two.
    if (rem == 0 && body >= 4) body -= 4;

    BytesMut out;
    out.reserve(len / 4 * 3 + 3);
    for (std::size_t q = 0; q < body; q += 4) {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const std::uint8_t m = table[in[q + k]];
            if (m == kInvalid) return fail(invalid_symbol(q + k, in[q + k]));
            v = v << 6 | m;
        }
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }

    std::size_t morsels = 0;
    std::size_t pads = 0;
    std::size_t first_pad = 0;
    std::uint8_t last_symbol = 0;
    std::uint32_t bits = 0;
    for (std::size_t k = 0; body + k < len; ++k) {
        const std::uint8_t b = in[body + k];
        if (b == kPad) {
            // Padding may only follow two or three symbols of a group.
            if (k < 2) return fail(invalid_symbol(body + k, b));
            if (pads == 0) first_pad = k;
            ++pads;
            continue;
        }
        // A symbol after padding is reported at the offset of the first pad.
        if (pads > 0) return fail(invalid_symbol(body + first_pad, static_cast<std::uint8_t>(kPad)));
        const std::uint8_t m = table[b];
        if (m == kInvalid) return fail(invalid_symbol(body + k, b));
        last_symbol = b;
        // Symbols fill the word from the top, six bits each, so the first symbol takes bits 31 to
        // 26.
        bits |= static_cast<std::uint32_t>(m) << (26 - 6 * morsels);
        ++morsels;
    }
    // Fewer than two symbols cannot make a byte. Empty input passes and gives no bytes.
    if (len > 0 && morsels < 2) return fail(DecodeError{DecodeError::Kind::InvalidLength, 0, body + morsels});
    // The standard form needs symbols plus pads to fill the group: "QQ==" passes, while "QQ" and
    // "QQ=" fail. The URL form refuses any pad.
    if (padding == Padding::RequireCanonical ? (pads + morsels) % 4 != 0 : pads > 0) {
        return fail(DecodeError{DecodeError::Kind::InvalidPadding, 0, 0});
    }
    // Example: three symbols carry 18 bits, which makes 2 whole bytes. The mask then covers every
    // bit below the top 16, and a set bit there means the last symbol had non-zero trailing bits.
    const std::size_t whole_bytes = morsels * 6 / 8;
    const std::uint32_t mask = whole_bytes >= 4 ? 0 : ~std::uint32_t{0} >> (whole_bytes * 8);
    if ((bits & mask) != 0) {
        return fail(DecodeError{DecodeError::Kind::InvalidLastSymbol, last_symbol, body + morsels - 1});
    }
    for (std::size_t k = 0; k < whole_bytes; ++k) out.push_back(static_cast<std::uint8_t>(bits >> (24 - 8 * k)));
    return out;
}

}  // namespace

// InvalidPadding takes the text after the switch, which also serves a value outside the
// enumerators.
std::string DecodeError::to_string() const {
    switch (kind) {
        case Kind::InvalidSymbol:
            return "Invalid symbol " + std::to_string(symbol) + ", offset " + std::to_string(offset) + ".";
        case Kind::InvalidLength:
            return "Invalid input length: " + std::to_string(offset);
        case Kind::InvalidLastSymbol:
            return "Invalid last symbol " + std::to_string(symbol) + ", offset " + std::to_string(offset) + ".";
        case Kind::InvalidPadding:
            break;
    }
    return "Invalid padding";
}

std::string encode_standard(std::span<const std::uint8_t> data) { return encode(data, kStandard, true); }
std::string encode_url(std::span<const std::uint8_t> data) { return encode(data, kUrl, false); }

Result<BytesMut, DecodeError> decode_standard(std::string_view text) {
    return decode(text, kStandardTable, Padding::RequireCanonical);
}
Result<BytesMut, DecodeError> decode_url(std::string_view text) { return decode(text, kUrlTable, Padding::RequireNone); }

}  // namespace vask::common::base64
