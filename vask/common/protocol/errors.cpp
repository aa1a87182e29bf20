/*
 * Builds the text of decode errors as RpcDecodeError messages, plus helper phrases that callers
 * pass as the expected part; each function only concatenates strings.
 */
#include "vask/common/protocol/errors.h"


namespace vask::common::protocol {

RpcDecodeError invalid_type(std::string_view f, std::string_view expected) {
    return RpcDecodeError::message_error("invalid type: " + std::string(f) + ", expected " + std::string(expected));
}
RpcDecodeError invalid_value(std::string_view f, std::string_view expected) {
    return RpcDecodeError::message_error("invalid value: " + std::string(f) + ", expected " + std::string(expected));
}
// The count is written in decimal, so invalid_length(3, "2") gives "invalid length 3, expected 2".
RpcDecodeError invalid_length(std::uint64_t count, std::string_view expected) {
    return RpcDecodeError::message_error("invalid length " + std::to_string(count) + ", expected " +
                                         std::string(expected));
}
RpcDecodeError missing_field(std::string_view field) {
    return RpcDecodeError::message_error("missing field `" + std::string(field) + "`");
}
RpcDecodeError duplicate_field(std::string_view field) {
    return RpcDecodeError::message_error("duplicate field `" + std::string(field) + "`");
}

// The expected list depends on the count: none gives "no variants", one gives "`A`", two give "`A`
// or `B`", and three or more give "one of `A`, `B`, `C`". So unknown_variant("x", {A, B, C})
// yields "unknown variant `x`, expected one of `A`, `B`, `C`".
RpcDecodeError unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
    std::string list;
    if (variants.empty()) {
        list = "no variants";
    } else if (variants.size() == 1) {
        list = "`" + std::string(variants[0]) + "`";
    } else if (variants.size() == 2) {
        list = "`" + std::string(variants[0]) + "` or `" + std::string(variants[1]) + "`";
    } else {
        list = "one of ";
        for (std::size_t i = 0; i < variants.size(); ++i) {
            if (i) list += ", ";
            list += "`" + std::string(variants[i]) + "`";
        }
    }
    return RpcDecodeError::message_error("unknown variant `" + std::string(name) + "`, expected " + list);
}

RpcDecodeError no_match(std::string_view enum_name) {
    return RpcDecodeError::message_error("data did not match any variant of untagged enum " + std::string(enum_name));
}

// Singular only for exactly one: struct_with("Room", 1) gives "struct Room with 1 element", while
// 4 gives "struct Room with 4 elements".
std::string struct_with(std::string_view name, std::size_t fields) {
    return "struct " + std::string(name) + " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements");
}
std::string elements_in_sequence(std::size_t fields) {
    return std::to_string(fields) + (fields == 1 ? " element in sequence" : " elements in sequence");
}
// variant_index(5) gives "variant index 0 <= i < 5", the range of valid indices.
std::string variant_index(std::size_t variants) { return "variant index 0 <= i < " + std::to_string(variants); }

}  // namespace vask::common::protocol
