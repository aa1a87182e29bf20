// A small strict JSON reader that keeps what a typed reader needs to report precise errors: object members in
// order with duplicates, integer literals as integers, and the line and column where each value ended.
// Error texts follow the usual convention "<what> at line L column C".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vask/common/result.h"

namespace vask::common::auth::json {

struct Position {
    std::size_t line = 1;
    std::size_t column = 0;  // of the last character read; 0 before the first character of a line
};

struct Value;
struct Member;

struct Value {
    enum class Type { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    std::uint64_t u = 0;     // Unsigned: non-negative integer literal that fits in 64 bits
    std::int64_t i = 0;      // Signed: negative integer literal that fits in 64 bits
    double f = 0;            // Float: anything else numeric
    std::string text;        // String
    std::vector<Value> items;     // Array
    std::vector<Member> members;  // Object, in document order, duplicates kept
    Position end;                 // where reading of this value stopped

    // How the value is named in "invalid type" errors: "null", "boolean `true`", "integer `5`",
    // "floating point `1.5`", "string \"x\"", "sequence", "map".
    std::string describe() const;
};

struct Member {
    std::string key;
    Position key_end;
    Value value;
};

struct Error {
    std::string message;  // without position
    Position at;
    std::string to_string() const;  // "<message> at line L column C"
};

inline constexpr int kMaxDepth = 128;

// Reads one JSON value; anything but white space after it is an error ("trailing characters").
Result<Value, Error> parse(std::string_view text);

}  // namespace vask::common::auth::json
