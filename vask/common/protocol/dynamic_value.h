// DynamicValue: the JSON-like value of a media's properties. Numbers are held as unsigned (every integer 0 or
// more), signed (negative integers only) or a finite 64-bit float; object keys are unique and kept in ascending
// order of their UTF-8 bytes.
#pragma once

#include <cstdint>
#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>
#include <string>
#include <variant>
#include <vector>

#include "vask/common/bytes.h"
#include "vask/common/protocol/reader.h"

namespace vask::common::protocol {

class BufferedValue;

// The entries of an object: unique string keys in ascending byte order, held in one vector (objects are small and
// are read in key order, so this costs one allocation where a tree costs one per entry).
template <class V>
class SortedMap {
public:
    using value_type = std::pair<std::string, V>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    SortedMap() = default;
    SortedMap(std::initializer_list<value_type> entries) {
        for (const auto& e : entries) insert_or_assign(e.first, e.second);
    }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void reserve(std::size_t n) { entries_.reserve(n); }
    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

    const_iterator find(std::string_view key) const {
        auto it = lower(key);
        return it != entries_.end() && it->first == key ? const_iterator(it) : entries_.end();
    }
    const V& at(std::string_view key) const {
        auto it = find(key);
        if (it == end()) throw std::out_of_range("no such key");
        return it->second;
    }
    V& operator[](std::string_view key) {
        auto it = lower(key);
        if (it == entries_.end() || it->first != key) it = entries_.emplace(it, std::string(key), V());
        return it->second;
    }
    // `hint` is accepted for the interface of a map; a key after the last one is appended directly.
    iterator insert_or_assign(const_iterator /*hint*/, std::string key, V value) {
        return insert_or_assign(std::move(key), std::move(value));
    }
    iterator insert_or_assign(std::string key, V value) {
        if (entries_.empty() || entries_.back().first < key) {
            entries_.emplace_back(std::move(key), std::move(value));
            return entries_.end() - 1;
        }
        auto it = lower(key);
        if (it != entries_.end() && it->first == key) {
            it->second = std::move(value);
            return it;
        }
        return entries_.emplace(it, std::move(key), std::move(value));
    }
    // Appends an entry whose key comes after every key held (the caller has checked), its value to be filled in.
    V& append(std::string_view key) {
        return entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple()).second;
    }
    const std::string* last_key() const { return entries_.empty() ? nullptr : &entries_.back().first; }

    friend bool operator==(const SortedMap& a, const SortedMap& b) { return a.entries_ == b.entries_; }

private:
    iterator lower(std::string_view key) {
        return std::lower_bound(entries_.begin(), entries_.end(), key,
                                [](const value_type& e, std::string_view k) { return std::string_view(e.first) < k; });
    }
    const_iterator lower(std::string_view key) const {
        return std::lower_bound(entries_.begin(), entries_.end(), key,
                                [](const value_type& e, std::string_view k) { return std::string_view(e.first) < k; });
    }

    std::vector<value_type> entries_;
};

class DynamicValue {
public:
    using Null = std::monostate;
    using Array = std::vector<DynamicValue>;
    using Object = SortedMap<DynamicValue>;
    using Variant = std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;

    // Null. User-provided, so that a value-initialised one (an element appended in place) is not zero-filled first.
    DynamicValue() noexcept {}
    DynamicValue(bool v) : v_(v) {}
    DynamicValue(std::uint64_t v) : v_(v) {}
    // A value 0 or more is held as unsigned.
    DynamicValue(std::int64_t v) {
        if (v >= 0) {
            v_ = static_cast<std::uint64_t>(v);
        } else {
            v_ = v;
        }
    }
    DynamicValue(int v) : DynamicValue(static_cast<std::int64_t>(v)) {}
    // A NaN or an infinity is held as null.
    DynamicValue(double v);
    DynamicValue(std::string v) : v_(std::move(v)) {}
    DynamicValue(const char* v) : v_(std::string(v)) {}
    DynamicValue(Array v) : v_(std::move(v)) {}
    DynamicValue(Object v) : v_(std::move(v)) {}

    const Variant& get() const { return v_; }
    Variant& get() { return v_; }
    bool is_null() const { return std::holds_alternative<Null>(v_); }
    template <class T>
    const T* as() const { return std::get_if<T>(&v_); }

    // nil, false/true, smallest unsigned or signed integer form, float 64, str, array, map in key order.
    void encode(BytesMut& out) const;
    // Reads a buffered value: integers, floats (non-finite as null), nil, booleans, strings, lists and maps
    // (string keys, the last of repeated keys winning); bytes and extensions are refused.
    static DecodeResult<DynamicValue> from_buffered(const BufferedValue& v);

    friend bool operator==(const DynamicValue& a, const DynamicValue& b) { return a.v_ == b.v_; }

private:
    Variant v_;
};

}  // namespace vask::common::protocol
