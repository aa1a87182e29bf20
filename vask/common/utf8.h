// UTF-8 validation that reports where and how a byte string first fails, in the wording decoders show:
// "invalid utf-8 sequence of {} bytes from index {}" or "incomplete utf-8 byte sequence from index {}".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vask::common::utf8 {

struct Utf8Error {
    std::size_t valid_up_to;               // index of the first bad sequence
    std::optional<std::size_t> error_len;  // its length; none when the input ends inside a sequence
    std::string to_string() const;
};

// The first invalid sequence of the bytes, or none when they are valid UTF-8.
std::optional<Utf8Error> validate(std::span<const std::uint8_t> bytes);
inline std::optional<Utf8Error> validate(std::string_view text) {
    return validate(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The bytes as text, each invalid sequence replaced by U+FFFD.
std::string lossy(std::span<const std::uint8_t> bytes);

}  // namespace vask::common::utf8
