// Base64 in the two forms the system uses: the standard alphabet with "=" padding, and the URL-safe alphabet
// ("-" and "_") without padding. Decoding is strict: padding must be exactly as the form requires and the last
// symbol must not carry non-zero trailing bits, so every byte string has exactly one accepted text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vask/common/bytes.h"
#include "vask/common/result.h"

namespace vask::common::base64 {

struct DecodeError {
    enum class Kind { InvalidSymbol, InvalidLength, InvalidLastSymbol, InvalidPadding };
    Kind kind = Kind::InvalidPadding;
    std::uint8_t symbol = 0;   // InvalidSymbol, InvalidLastSymbol: the byte found
    std::size_t offset = 0;    // InvalidSymbol, InvalidLastSymbol: its index; InvalidLength: the length

    // "Invalid symbol {byte}, offset {index}.", "Invalid input length: {length}",
    // "Invalid last symbol {byte}, offset {index}." or "Invalid padding".
    std::string to_string() const;
    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// Standard alphabet, padded with "=" to a multiple of four characters.
std::string encode_standard(std::span<const std::uint8_t> data);
// URL-safe alphabet, no padding.
std::string encode_url(std::span<const std::uint8_t> data);

inline std::string encode_standard(std::string_view text) {
    return encode_standard(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
inline std::string encode_url(std::string_view text) {
    return encode_url(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Standard alphabet; the padding must be present and complete wherever the length needs it.
Result<BytesMut, DecodeError> decode_standard(std::string_view text);
// URL-safe alphabet; any padding character is refused.
Result<BytesMut, DecodeError> decode_url(std::string_view text);

}  // namespace vask::common::base64
