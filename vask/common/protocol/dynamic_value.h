// DynamicValue: the JSON-like value of a media's properties. Numbers are held as unsigned (every integer 0 or
// more), signed (negative integers only) or a finite 64-bit float; object keys are unique and kept in ascending
// order of their UTF-8 bytes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "vask/common/bytes.h"
#include "vask/common/protocol/reader.h"

namespace vask::common::protocol {

class BufferedValue;

class DynamicValue {
public:
    using Null = std::monostate;
    using Array = std::vector<DynamicValue>;
    using Object = std::map<std::string, DynamicValue, std::less<>>;
    using Variant = std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;

    DynamicValue() = default;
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
