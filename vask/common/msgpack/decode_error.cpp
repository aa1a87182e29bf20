/*
 * Turns a primitive read's Fault into the RpcDecodeError that callers show, with one factory per
 * failure so every reader words it the same way. from maps each fault to a factory, and each
 * factory fixes a kind and a text. marker_name names the marker byte in the TypeMismatch text.
 */
#include "vask/common/msgpack/decode_error.h"

namespace vask::common::msgpack {

std::string marker_name(std::uint8_t b) {
    if (b <= 0x7F) return "FixPos(" + std::to_string(b) + ")";
    // The byte read as signed 8-bit: 0xFF shows as FixNeg(-1) and 0xE0 as FixNeg(-32).
    if (b >= 0xE0) return "FixNeg(" + std::to_string(static_cast<int>(static_cast<std::int8_t>(b))) + ")";
    // The low four bits hold the fixmap or fixarray count, so 0x83 is FixMap(3). A fixstr keeps
    // five bits, so 0xA5 is FixStr(5).
    if (b <= 0x8F) return "FixMap(" + std::to_string(b & 0x0F) + ")";
    if (b <= 0x9F) return "FixArray(" + std::to_string(b & 0x0F) + ")";
    if (b <= 0xBF) return "FixStr(" + std::to_string(b & 0x1F) + ")";
    static const char* const names[] = {
        "Null",  "Reserved", "False", "True",    "Bin8",    "Bin16",   "Bin32",    "Ext8",
        "Ext16", "Ext32",    "F32",   "F64",     "U8",      "U16",     "U32",      "U64",
        "I8",    "I16",      "I32",   "I64",     "FixExt1", "FixExt2", "FixExt4",  "FixExt8",
        "FixExt16", "Str8",  "Str16", "Str32",   "Array16", "Array32", "Map16",    "Map32",
    };
    // Every byte left lies in 0xC0..0xDF, so b - 0xC0 indexes the 32 names, which are listed in
    // marker order.
    return names[b - 0xC0];
}

RpcDecodeError RpcDecodeError::from(Fault fault, std::uint8_t marker, ReservedAs reserved) {
    switch (fault) {
        case Fault::EndOfMarker: return end_of_marker();
        case Fault::EndOfField: return end_of_field();
        case Fault::EndOfPayload: return end_of_payload();
        // The marker argument is not used here. A Reserved fault always concerns 0xC1, which
        // wrong_marker shows as "wrong msgpack marker Reserved".
        case Fault::Reserved: return reserved == ReservedAs::InvalidData ? invalid_marker_data() : wrong_marker(0xC1);
        case Fault::WrongType: return wrong_marker(marker);
        case Fault::OutOfRange: return out_of_range();
        // A length that would overflow the position shares the invalid-seek text and the
        // InvalidData kind.
        case Fault::Overflow: return invalid_seek();
        case Fault::DepthLimit: return depth_limit();
    }
    // Every Fault has a case, so only a value outside the enumeration gets here.
    return message_error("unknown decode fault");
}

RpcDecodeError RpcDecodeError::end_of_marker() {
    return {RpcDecodeKind::EndOfData, "IO error while reading marker: failed to fill whole buffer"};
}
RpcDecodeError RpcDecodeError::end_of_field() {
    return {RpcDecodeKind::EndOfData, "IO error while reading data: failed to fill whole buffer"};
}
RpcDecodeError RpcDecodeError::end_of_payload() {
    return {RpcDecodeKind::EndOfData, "IO error while reading data: unexpected end of file"};
}
RpcDecodeError RpcDecodeError::invalid_marker_data() {
    return {RpcDecodeKind::InvalidData, "IO error while reading data: invalid data"};
}
RpcDecodeError RpcDecodeError::invalid_seek() {
    return {RpcDecodeKind::InvalidData,
            "IO error while reading data: invalid seek to a negative or overflowing position"};
}
RpcDecodeError RpcDecodeError::wrong_marker(std::uint8_t marker) {
    return {RpcDecodeKind::TypeMismatch, "wrong msgpack marker " + marker_name(marker)};
}
RpcDecodeError RpcDecodeError::out_of_range() {
    return {RpcDecodeKind::OutOfRange, "numeric cast found out of range"};
}
RpcDecodeError RpcDecodeError::invalid_utf8(const std::string& detail) {
    return {RpcDecodeKind::InvalidText, "string found to be invalid utf8: " + detail};
}
RpcDecodeError RpcDecodeError::message_error(std::string text) { return {RpcDecodeKind::Message, std::move(text)}; }
RpcDecodeError RpcDecodeError::length_mismatch(std::uint64_t expected) {
    // expected is the count the record wanted: 3 gives "array had incorrect length, expected 3".
    return {RpcDecodeKind::LengthMismatch, "array had incorrect length, expected " + std::to_string(expected)};
}
RpcDecodeError RpcDecodeError::depth_limit() { return {RpcDecodeKind::DepthLimit, "depth limit exceeded"}; }
RpcDecodeError RpcDecodeError::encode(std::string text) { return {RpcDecodeKind::Encode, std::move(text)}; }

}  // namespace vask::common::msgpack
