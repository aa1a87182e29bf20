// Template definitions for reader.h (records read straight from the input).
#pragma once

#include <bitset>
#include <vector>

namespace vask::common::protocol {

namespace detail {
// A reader over the bytes of a bin presented as an array of small integers (positive fixint or uint 8 each).
BytesMut bin_as_integers(std::span<const std::uint8_t> bin);
DecodeResult<Token> read_key_token(Reader& r);
RpcDecodeError refuse_key(Reader& r, const Token& t);
// The invalid-type error for a value already read; an array, map or extension takes a nesting level first.
RpcDecodeError refuse_as(Reader& r, const Token& t, std::string_view expected);
}  // namespace detail

template <class ReadItem>
DecodeStatus read_list(Reader& r, ReadItem&& read_item) {
    auto t = r.read_token();
    if (!t) return fail(std::move(t).error());
    // The array's items are read on r itself, inside one nesting level for the whole array.
    if (t->family == Family::Array) {
        if (auto st = r.enter(); !st) return st;
        for (std::uint64_t k = 0; k < t->u; ++k) {
            if (auto st = read_item(r); !st) return st;
        }
        r.leave();
        return {};
    }
    // A bin is rewritten as an integer array and read on a forked reader with bin_elements set.
    // The fork shares r's settings and remaining budget, but no level is entered, and r itself has
    // already moved past the bin. The loop counts the bin's bytes, not the bytes of `ints`.
    if (t->family == Family::Bin) {
        BytesMut ints = detail::bin_as_integers(t->bytes);
        Reader sub = r.fork(ints);
        sub.bin_elements = true;
        for (std::size_t k = 0; k < t->bytes.size(); ++k) {
            if (auto st = read_item(sub); !st) return st;
        }
        return {};
    }
    return fail(detail::refuse_as(r, *t, "a sequence"));
}

template <std::size_t N>
DecodeResult<std::optional<std::size_t>> read_field_key(Reader& r, const std::array<std::string_view, N>& names) {
    auto t = detail::read_key_token(r);
    if (!t) return fail(std::move(t).error());
    // A str or bin key is compared as raw bytes with the field names. An unknown name, or an index
    // of N or more, gives none, so the caller skips that entry's value. With names {"id",
    // "paused"}, key 1 is field 1 and key 5 is skipped.
    if (t->family == Family::Str || t->family == Family::Bin) {
        std::string_view key(reinterpret_cast<const char*>(t->bytes.data()), t->bytes.size());
        for (std::size_t k = 0; k < N; ++k) {
            if (names[k] == key) return std::optional<std::size_t>(k);
        }
        return std::optional<std::size_t>();
    }
    if (t->family == Family::UInt) {
        if (t->u < N) return std::optional<std::size_t>(static_cast<std::size_t>(t->u));
        return std::optional<std::size_t>();
    }
    return fail(detail::refuse_key(r, *t));
}

template <std::size_t N, class ReadField>
DecodeStatus read_record(Reader& r, std::string_view type_name, const std::array<std::string_view, N>& names,
                         const std::array<bool, N>& optional, ReadField&& read_field) {
    // Fields are read in order, and a short array fails at the first absent position. A 3-field
    // struct given 2 elements is refused as invalid length 2, expecting "struct X with 3
    // elements". A longer array has its N fields read first, then is refused with a length
    // mismatch of N; the extra elements are never read.
    auto array_form = [&](Reader& rr, std::uint64_t count) -> DecodeStatus {
        for (std::size_t k = 0; k < N; ++k) {
            if (k >= count) return fail(invalid_length(k, struct_with(type_name, N)));
            if (auto st = read_field(rr, k); !st) return st;
        }
        if (count > N) return fail(RpcDecodeError::length_mismatch(N));
        return {};
    };

    auto m = r.peek_marker();
    if (!m) return fail(std::move(m).error());
    const Family fam = family_of(*m);
    if (fam == Family::Map) {
        auto t = r.read_token();
        if (!t) return fail(std::move(t).error());
        if (auto st = r.enter(); !st) return st;
        std::bitset<N> seen;
        for (std::uint64_t e = 0; e < t->u; ++e) {
            auto key = read_field_key(r, names);
            if (!key) return fail(std::move(key).error());
            if (!*key) {
                if (auto st = skip_value(r); !st) return st;
                continue;
            }
            std::size_t idx = **key;
            // `seen` marks fields by index, so a field given twice is refused on the second
            // occurrence, whether it was named by text or by number.
            if (seen[idx]) return fail(duplicate_field(names[idx]));
            seen[idx] = true;
            if (auto st = read_field(r, idx); !st) return st;
        }
        // This runs only after every entry is read, so the reported missing field is the first
        // non-optional one in declaration order, not the first one the input failed to give.
        for (std::size_t k = 0; k < N; ++k) {
            if (!seen[k] && !optional[k]) return fail(missing_field(names[k]));
        }
        r.leave();
        return {};
    }
    if (fam == Family::Array) {
        auto t = r.read_token();
        if (!t) return fail(std::move(t).error());
        if (auto st = r.enter(); !st) return st;
        if (auto st = array_form(r, t->u); !st) return st;
        r.leave();
        return {};
    }
    // Every other family is consumed whole before its rule applies. A bin goes through the array
    // form over its bytes on a forked reader, without entering a level in r.
    auto t = r.read_token();
    if (!t) return fail(std::move(t).error());
    if (fam == Family::Bin) {
        BytesMut ints = detail::bin_as_integers(t->bytes);
        Reader sub = r.fork(ints);
        sub.bin_elements = true;
        return array_form(sub, t->bytes.size());
    }
    // An extension takes a nesting level first, so an exhausted budget is reported ahead of the
    // invalid-type error.
    if (fam == Family::Ext) {
        if (auto st = r.enter(); !st) return st;
        r.leave();
    }
    return fail(invalid_type(describe(*t), "struct " + std::string(type_name)));
}

}  // namespace vask::common::protocol
