// BufferedValue: one complete MessagePack value that has been read (and checked: well formed, within the nesting
// budget, no reserved marker) before a type is chosen for it. It is a view into the input bytes; its strings and
// byte strings refer into them, so it lives no longer than the decode that made it. Tagged, untagged and
// flattened room protocol values, and everything inside them, are read from buffered values by the rules below.
#pragma once

#include <array>
#include <bit>
#include <bitset>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "vask/common/bytes.h"
#include "vask/common/protocol/reader.h"

namespace vask::common::protocol {

class BufferedValue {
public:
    // The kind each MessagePack form becomes: integers keep the width of their marker (positive fixint and
    // uint 8 are U8, negative fixint and int 8 are I8), a str that is not UTF-8 becomes Bytes, an extension a
    // Newtype of its type and data.
    enum class Kind : std::uint8_t { U8, U16, U32, U64, I8, I16, I32, I64, F32, F64, Unit, Bool, String, Bytes, Seq, Map, Newtype };

    // Reads one value from the reader, taking a nesting level for every array, map and extension inside it.
    static DecodeResult<BufferedValue> read(Reader& r);
    // Reads the first value of the bytes with a fresh reader.
    static DecodeResult<BufferedValue> decode(std::span<const std::uint8_t> data, DecodeOptions options = {});

    Kind kind() const { return kind_; }
    bool is_unsigned() const { return kind_ <= Kind::U64; }
    bool is_signed() const { return kind_ >= Kind::I8 && kind_ <= Kind::I64; }
    bool is_float() const { return kind_ == Kind::F32 || kind_ == Kind::F64; }
    std::uint64_t unsigned_value() const { return is_unsigned() ? w_ : 0; }
    std::int64_t signed_value() const { return is_signed() ? static_cast<std::int64_t>(w_) : 0; }
    double float_value() const { return is_float() ? std::bit_cast<double>(w_) : 0.0; }  // an F32 widened
    bool bool_value() const { return b_; }
    // String, Bytes: the payload; Newtype: the extension's data.
    std::span<const std::uint8_t> bytes() const { return {end_ - len_, len_}; }
    std::string_view text() const { return {reinterpret_cast<const char*>(end_ - len_), len_}; }
    std::int8_t ext_type() const { return ext_type_; }
    // Seq: number of items; Map: number of entries.
    std::uint64_t size() const { return kind_ == Kind::Seq || kind_ == Kind::Map ? w_ : 0; }
    // The value's encoded bytes.
    std::span<const std::uint8_t> encoded() const { return {begin_, end_}; }

    // Where each container of a large buffered value ends, found in one pass after the value has been checked,
    // so that walking nested containers does not step over the same bytes once per enclosing level. It belongs to
    // the one decode that made the value and is used on that decode's thread only.
    struct Index;

    // Walks the items of a Seq, or the keys and values of a Map in turn (key, value, key, value, ...).
    class Cursor {
    public:
        bool done() const { return left_ == 0; }
        BufferedValue next();

    private:
        friend class BufferedValue;
        Cursor(const std::uint8_t* p, const std::uint8_t* end, std::uint64_t left, std::shared_ptr<const Index> index)
            : p_(p), end_(end), left_(left), index_(std::move(index)) {}
        const std::uint8_t* p_;
        const std::uint8_t* end_;
        std::uint64_t left_;
        std::shared_ptr<const Index> index_;
    };
    Cursor items() const { return Cursor(children_, end_, kind_ == Kind::Map ? 2 * size() : size(), index_); }

    BufferedValue() = default;

private:
    // A value already checked by read(); `end` bounds the enclosing buffered value.
    static BufferedValue at(const std::uint8_t* p, const std::uint8_t* end, const std::shared_ptr<const Index>& index);

    Kind kind_ = Kind::Unit;
    bool b_ = false;
    std::int8_t ext_type_ = 0;
    // String, Bytes, Newtype: the payload's length; the payload ends at end_.
    std::uint32_t len_ = 0;
    // The integer (a signed one as its two's complement), the float's bits, or a container's count.
    std::uint64_t w_ = 0;
    const std::uint8_t* begin_ = nullptr;
    const std::uint8_t* children_ = nullptr;
    const std::uint8_t* end_ = nullptr;
    std::shared_ptr<const Index> index_;
};

// "integer `5`", "string \"x\"", "byte array", "unit value", "sequence", "map", "newtype struct", ...
std::string describe(const BufferedValue& v);

// ---- scalars read from a buffered value ----

// Any integer kind whose value lies in [0, max]; `name` is "u8", "u16", "u64".
DecodeResult<std::uint64_t> buffered_uint(const BufferedValue& v, std::uint64_t max, std::string_view name);
// Every integer and float kind, converted to float 32.
DecodeResult<float> buffered_f32(const BufferedValue& v);
DecodeResult<bool> buffered_bool(const BufferedValue& v);
// A string, or bytes holding UTF-8.
DecodeResult<std::string> buffered_string(const BufferedValue& v);
// Bytes, a string, or a list of integers 0..255.
DecodeResult<BytesMut> buffered_bytes(const BufferedValue& v);
// A string or bytes naming a variant, or an index given as U8 or U64.
DecodeResult<std::size_t> buffered_variant_id(const BufferedValue& v, std::span<const std::string_view> variants);
// A string naming a variant, or a one-entry map {identifier: nil or {}}.
DecodeResult<std::size_t> buffered_unit_enum(const BufferedValue& v, std::span<const std::string_view> variants);
// Reads each item of a Seq with `read_item(item)`; any other kind is refused, expecting "a sequence".
template <class ReadItem>
DecodeStatus buffered_list(const BufferedValue& v, ReadItem&& read_item);

// ---- records read from buffered values ----

// Which field a buffered map key names: by name (string or bytes), or by index (U8 or U64 only).
template <std::size_t N>
DecodeResult<std::optional<std::size_t>> buffered_field_key(const BufferedValue& key,
                                                            const std::array<std::string_view, N>& names);

// The record rules over (key, value) entries, which `for_each_entry(callback)` presents in order.
// `required[k]` marks the fields whose absence is refused.
template <std::size_t N, class ForEachEntry, class ReadField>
DecodeStatus buffered_record_entries(ForEachEntry&& for_each_entry, const std::array<std::string_view, N>& names,
                                     const std::array<bool, N>& required, ReadField&& read_field);

// The record rules over the items of a buffered list (`items.next()` gives each of the `count` items in turn):
// fields by position; `min_items` elements at least (the fields after
// them take their defaults), `N` at most.
template <std::size_t N, class Items, class ReadField>
DecodeStatus buffered_record_list(Items&& items, std::uint64_t count, std::string_view type_name,
                                  std::size_t min_items, ReadField&& read_field);

// A record from a buffered map or list; any other kind is refused, expecting "struct {type_name}".
template <std::size_t N, class ReadField>
DecodeStatus buffered_record(const BufferedValue& v, std::string_view type_name,
                             const std::array<std::string_view, N>& names, const std::array<bool, N>& required,
                             std::size_t min_items, ReadField&& read_field);

// ---- definitions of the templates ----

template <class ReadItem>
DecodeStatus buffered_list(const BufferedValue& v, ReadItem&& read_item) {
    if (v.kind() != BufferedValue::Kind::Seq) return fail(invalid_type(describe(v), "a sequence"));
    for (auto c = v.items(); !c.done();) {
        if (auto st = read_item(c.next()); !st) return st;
    }
    return {};
}

template <std::size_t N>
DecodeResult<std::optional<std::size_t>> buffered_field_key(const BufferedValue& key,
                                                            const std::array<std::string_view, N>& names) {
    using K = BufferedValue::Kind;
    switch (key.kind()) {
        case K::String:
        case K::Bytes:
            for (std::size_t k = 0; k < N; ++k) {
                if (names[k] == key.text()) return std::optional<std::size_t>(k);
            }
            return std::optional<std::size_t>();
        case K::U8:
        case K::U64:
            if (key.unsigned_value() < N) return std::optional<std::size_t>(static_cast<std::size_t>(key.unsigned_value()));
            return std::optional<std::size_t>();
        default: return fail(invalid_type(describe(key), "field identifier"));
    }
}

template <std::size_t N, class ForEachEntry, class ReadField>
DecodeStatus buffered_record_entries(ForEachEntry&& for_each_entry, const std::array<std::string_view, N>& names,
                                     const std::array<bool, N>& required, ReadField&& read_field) {
    std::bitset<N> seen;
    auto st = for_each_entry([&](const BufferedValue& key, const BufferedValue& value) -> DecodeStatus {
        auto idx = buffered_field_key(key, names);
        if (!idx) return fail(std::move(idx).error());
        if (!*idx) return {};
        std::size_t k = **idx;
        if (seen[k]) return fail(duplicate_field(names[k]));
        seen[k] = true;
        return read_field(value, k);
    });
    if (!st) return st;
    for (std::size_t k = 0; k < N; ++k) {
        if (!seen[k] && required[k]) return fail(missing_field(names[k]));
    }
    return {};
}

template <std::size_t N, class Items, class ReadField>
DecodeStatus buffered_record_list(Items&& c, std::uint64_t count, std::string_view type_name,
                                  std::size_t min_items, ReadField&& read_field) {
    for (std::size_t k = 0; k < N; ++k) {
        if (k >= count) {
            if (k >= min_items) break;
            return fail(invalid_length(count, struct_with(type_name, N)));
        }
        if (auto st = read_field(c.next(), k); !st) return st;
    }
    if (count > N) return fail(invalid_length(count, elements_in_sequence(N)));
    return {};
}

template <std::size_t N, class ReadField>
DecodeStatus buffered_record(const BufferedValue& v, std::string_view type_name,
                             const std::array<std::string_view, N>& names, const std::array<bool, N>& required,
                             std::size_t min_items, ReadField&& read_field) {
    if (v.kind() == BufferedValue::Kind::Map) {
        return buffered_record_entries<N>(
            [&](auto&& on_entry) -> DecodeStatus {
                for (auto c = v.items(); !c.done();) {
                    BufferedValue key = c.next();
                    BufferedValue value = c.next();
                    if (auto st = on_entry(key, value); !st) return st;
                }
                return {};
            },
            names, required, read_field);
    }
    if (v.kind() == BufferedValue::Kind::Seq) return buffered_record_list<N>(v.items(), v.size(), type_name, min_items, read_field);
    return fail(invalid_type(describe(v), "struct " + std::string(type_name)));
}

}  // namespace vask::common::protocol
