// The texts of room protocol decode errors: how a value found in the input is described ("integer `5`",
// "string \"ab\"", "byte array", ...) and the message forms built from it. Every reader of this folder builds its
// refusals here, so the wording is the same wherever a value is refused.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "vask/common/found.h"
#include "vask/common/msgpack/decode_error.h"

namespace vask::common::protocol {

using common::msgpack::RpcDecodeError;

namespace found {
using vask::common::found::boolean;
using vask::common::found::floating;
using vask::common::found::integer;
using vask::common::found::string;
inline constexpr std::string_view kBytes = "byte array";
inline constexpr std::string_view kUnit = "unit value";
inline constexpr std::string_view kSequence = "sequence";
inline constexpr std::string_view kMap = "map";
inline constexpr std::string_view kNewtype = "newtype struct";
}  // namespace found

RpcDecodeError invalid_type(std::string_view found, std::string_view expected);
RpcDecodeError invalid_value(std::string_view found, std::string_view expected);
RpcDecodeError invalid_length(std::uint64_t count, std::string_view expected);
RpcDecodeError missing_field(std::string_view field);
RpcDecodeError duplicate_field(std::string_view field);
// "unknown variant `x`, expected `A`", "... `A` or `B`", "... one of `A`, `B`, `C`".
RpcDecodeError unknown_variant(std::string_view name, std::span<const std::string_view> variants);
RpcDecodeError no_match(std::string_view enum_name);

// "struct X with N elements" / "struct X with 1 element".
std::string struct_with(std::string_view name, std::size_t fields);
// "N elements in sequence" / "1 element in sequence".
std::string elements_in_sequence(std::size_t fields);
// "variant index 0 <= i < N".
std::string variant_index(std::size_t variants);

}  // namespace vask::common::protocol
