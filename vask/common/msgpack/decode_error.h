// RpcDecodeError: why an RPC frame, a room protocol value or any other MessagePack input could not be decoded. The
// one decode error of the codec; callers show its text. The codec's primitive reads report a compact Fault, from
// which the error is made only when a caller needs it.
#pragma once

#include <cstdint>
#include <string>

namespace vask::common::msgpack {

enum class RpcDecodeKind {
    EndOfData,       // the data ended where a value, a length or a payload was needed
    InvalidData,     // reserved marker 0xC1 in a skipped value, or a length overflowing the position
    TypeMismatch,    // another MessagePack type than expected ("wrong msgpack marker {}")
    OutOfRange,      // an integer that does not fit the expected width
    InvalidText,     // a text that is not UTF-8
    Message,         // a failure with a text of its own
    LengthMismatch,  // an array longer than its record, an enumeration map of other than one entry
    DepthLimit,      // the nesting budget is used up
    Encode,          // a writer's buffer could not grow
};

// Why a primitive read of the codec stopped.
enum class Fault : std::uint8_t {
    EndOfMarker,   // no byte where a value must start
    EndOfField,    // the data ends inside a length, count, number or extension type
    EndOfPayload,  // a str, bin or extension payload runs past the end of the data
    Reserved,      // the reserved marker 0xC1
    WrongType,     // another type than the read expects
    OutOfRange,    // an integer outside the expected range
    Overflow,      // a length that would move the position past the largest 64-bit value
    DepthLimit,    // the nesting budget is used up
};

// How a reader reports the reserved marker 0xC1.
enum class ReservedAs {
    WrongMarker,  // "wrong msgpack marker Reserved" (the room protocol's readers)
    InvalidData,  // "IO error while reading data: invalid data" (the frame skipper)
};

// The name of a MessagePack marker as decode errors show it: "FixPos(5)", "Null", "Str8", "Reserved", ...
std::string marker_name(std::uint8_t marker);

struct RpcDecodeError {
    RpcDecodeKind kind;
    std::string text;

    const std::string& message() const { return text; }

    // The error of a primitive read that stopped with `fault` at `marker`.
    static RpcDecodeError from(Fault fault, std::uint8_t marker, ReservedAs reserved = ReservedAs::WrongMarker);

    // No byte where a value must start.
    static RpcDecodeError end_of_marker();
    // The data ends inside a length, count, number or extension header.
    static RpcDecodeError end_of_field();
    // A payload (str, bin, ext, a params value) runs past the end of the data.
    static RpcDecodeError end_of_payload();
    static RpcDecodeError invalid_marker_data();  // "... invalid data"
    static RpcDecodeError invalid_seek();         // "... invalid seek to a negative or overflowing position"
    static RpcDecodeError wrong_marker(std::uint8_t marker);
    static RpcDecodeError out_of_range();
    static RpcDecodeError invalid_utf8(const std::string& detail);
    static RpcDecodeError message_error(std::string text);
    static RpcDecodeError length_mismatch(std::uint64_t expected);
    static RpcDecodeError depth_limit();
    static RpcDecodeError encode(std::string text);
};

}  // namespace vask::common::msgpack
