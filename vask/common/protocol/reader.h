// The room protocol's reader: the codec's cursor over the bytes of one body, with the nesting budget and the
// handling of the reserved marker 0xC1 as parameters, and the rules by which values are read straight from the
// input (integers, strings, byte strings, optionals, records in map or array form, unit enumerations, variant
// identifiers, skipping). Reading from a buffered value is in buffered_value.h.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vask/common/bytes.h"
#include "vask/common/msgpack/reader.h"
#include "vask/common/protocol/errors.h"
#include "vask/common/result.h"

namespace vask::common::protocol {

template <class T>
using DecodeResult = Result<T, RpcDecodeError>;
using DecodeStatus = Result<void, RpcDecodeError>;

// What a reader does with the reserved marker 0xC1: WrongMarker, "wrong msgpack marker Reserved" (the room
// protocol's readers), or InvalidData, "IO error while reading data: invalid data" (as the frame skipper says it).
using ReservedMarker = common::msgpack::ReservedAs;

inline constexpr std::size_t kNoDepthLimit = common::msgpack::CheckedNesting::no_limit;

struct DecodeOptions {
    // Entering an array, map or extension takes one level; taking the level that leaves the budget at 0 is
    // refused, so at most depth_limit - 1 containers are open at once.
    std::size_t depth_limit = 1024;
    ReservedMarker reserved = ReservedMarker::WrongMarker;
};

using common::msgpack::Family;
using common::msgpack::family_of;
using common::msgpack::Token;

// "integer `5`", "string \"x\"", "byte array", "sequence", ... for a token.
std::string describe(const Token& t);

// The codec's reader with the room protocol's state: the nesting budget and the handling of 0xC1.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data, DecodeOptions options = {})
        : in_(data), depth_left_(options.depth_limit), reserved_(options.reserved) {}

    std::size_t position() const { return in_.position(); }
    std::span<const std::uint8_t> data() const { return in_.data(); }
    std::size_t remaining() const { return in_.remaining(); }

    // The next marker without consuming it; the end of the data and 0xC1 are refused.
    DecodeResult<std::uint8_t> peek_marker() {
        std::uint8_t m;
        if (!in_.peek(m)) return fail(RpcDecodeError::end_of_marker());
        if (m == 0xC1) return fail(RpcDecodeError::from(common::msgpack::Fault::Reserved, m, reserved_));
        return m;
    }
    // Reads one header: for arrays and maps only the count (nothing entered), for everything else the whole value.
    DecodeResult<Token> read_token() {
        Token t;
        if (!in_.read_token(t)) return fail(in_.error(reserved_));
        return t;
    }

    // Nesting budget.
    DecodeStatus enter() {
        if (!nesting().enter()) return fail(RpcDecodeError::depth_limit());
        return {};
    }
    void leave() { nesting().leave(); }
    std::size_t depth_left() const { return depth_left_; }

    // Set on the readers that present the bytes of a bin as a sequence of small integers.
    bool bin_elements = false;

    // Forks a reader over other bytes sharing this one's settings and remaining budget.
    Reader fork(std::span<const std::uint8_t> data) const { return Reader(data, DecodeOptions{depth_left_, reserved_}); }

private:
    friend DecodeStatus skip_value(Reader& r);
    common::msgpack::CheckedNesting nesting() { return common::msgpack::CheckedNesting{depth_left_}; }

    common::msgpack::Reader in_;
    std::size_t depth_left_;
    ReservedMarker reserved_;
};

// Steps over one complete value (iteratively): strings need not be UTF-8; arrays, maps and extensions take a
// nesting level each.
DecodeStatus skip_value(Reader& r);

// ---- fields read straight from the input ----

// Any integer form whose value lies in [0, max]; `name` is "u8", "u16", "u32" or "u64".
DecodeResult<std::uint64_t> read_uint(Reader& r, std::uint64_t max, std::string_view name);
// str holding UTF-8, or bin holding UTF-8.
DecodeResult<std::string> read_string(Reader& r);
// bin, str (its bytes), or an array of integers 0..255.
DecodeResult<BytesMut> read_bytes(Reader& r);
// Consumes a nil and gives true; any other value is left for the inner type's rule.
DecodeResult<bool> read_nil(Reader& r);
// A variant identifier: a name as str or bin, or an unsigned index. Gives the variant's index.
DecodeResult<std::size_t> read_variant_id(Reader& r, std::span<const std::string_view> variants);
// A unit enumeration: a variant identifier, or a map of one entry {identifier: nil}.
DecodeResult<std::size_t> read_unit_enum(Reader& r, std::span<const std::string_view> variants);

// A list: an array (one nesting level), each item read by `read_item(reader)`, or a bin, each byte presented
// to `read_item` as an unsigned integer; anything else is refused, expecting "a sequence".
template <class ReadItem>
DecodeStatus read_list(Reader& r, ReadItem&& read_item);

// ---- records read straight from the input ----

// Reads a record from a map (keys by name as str or bin, or by index in any unsigned form), an array (fields by
// position, every field present) or a bin (an array of its bytes as integers). `read_field(reader, index)` reads
// the value of one field. After a map, the first missing field not marked in `optional` is refused; the caller
// leaves missing optional fields absent.
template <std::size_t N, class ReadField>
DecodeStatus read_record(Reader& r, std::string_view type_name, const std::array<std::string_view, N>& names,
                         const std::array<bool, N>& optional, ReadField&& read_field);

// Which field a map key names: its index, none (the entry is skipped), or a refusal for a key of another kind.
template <std::size_t N>
DecodeResult<std::optional<std::size_t>> read_field_key(Reader& r, const std::array<std::string_view, N>& names);

}  // namespace vask::common::protocol

#include "vask/common/protocol/reader_impl.h"
