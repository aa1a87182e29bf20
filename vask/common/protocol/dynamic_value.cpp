/*
 * Converts DynamicValue to and from msgpack. encode() visits the held alternative and writes it,
 * recursing through arrays and objects. from_buffered() builds a value from an already buffered
 * tree, recursing once per item. It stops at the first failing item and passes that error up
 * unchanged.
 */
#include "vask/common/protocol/dynamic_value.h"

#include <cmath>

#include "vask/common/msgpack/writer.h"
#include "vask/common/protocol/buffered_value.h"
#include "vask/common/utf8.h"

namespace vask::common::protocol {

namespace mp = vask::common::msgpack;

DynamicValue::DynamicValue(double v) {
    // A NaN or an infinity leaves v_ at its default, the Null alternative.
    if (std::isfinite(v)) v_ = v;
}

namespace {

// A visitor with one overload per Variant alternative; nested values re-enter encode, so recursion
// depth follows the value's own nesting.
struct Writer {
    BytesMut& out;
    void operator()(const DynamicValue::Null&) const { mp::write_nil(out); }
    void operator()(bool v) const { mp::write_bool(out, v); }
    void operator()(std::uint64_t v) const { mp::write_uint(out, v); }
    void operator()(std::int64_t v) const { mp::write_int(out, v); }
    void operator()(double v) const { mp::write_f64(out, v); }
    void operator()(const std::string& v) const { mp::write_str(out, v); }
    void operator()(const DynamicValue::Array& v) const {
        mp::write_array_header(out, v.size());
        for (const auto& item : v) item.encode(out);
    }
    void operator()(const DynamicValue::Object& v) const {
        mp::write_map_header(out, v.size());
        // Entries are written in the map's held order, which is ascending key order.
        for (const auto& [key, value] : v) {
            mp::write_str(out, key);
            value.encode(out);
        }
    }
};

}  // namespace

void DynamicValue::encode(BytesMut& out) const { std::visit(Writer{out}, v_); }

DecodeResult<DynamicValue> DynamicValue::from_buffered(const BufferedValue& v) {
    using K = BufferedValue::Kind;
    switch (v.kind()) {
        case K::Unit: return DynamicValue();
        case K::Bool: return DynamicValue(v.bool_value());
        case K::U8: case K::U16: case K::U32: case K::U64: return DynamicValue(v.unsigned_value());
        case K::I8: case K::I16: case K::I32: case K::I64: return DynamicValue(v.signed_value());
        case K::F32: case K::F64: return DynamicValue(v.float_value());
        case K::String: return DynamicValue(std::string(v.text()));
        case K::Bytes:
        case K::Newtype: return fail(invalid_type(describe(v), "any valid JSON value"));
        case K::Seq: {
            Array items;
            // The announced count is not checked yet, so the advance reservation is capped near 1
            // MiB; a count of ten million reserves only (1 << 20) / sizeof(DynamicValue) slots,
            // and the rest grow through push_back.
            items.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(v.size(), (1u << 20) / sizeof(DynamicValue))));
            for (auto c = v.items(); !c.done();) {
                auto item = from_buffered(c.next());
                if (!item) return item;
                items.push_back(std::move(*item));
            }
            return DynamicValue(std::move(items));
        }
        case K::Map: {
            Object object;
            object.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(v.size(), (1u << 20) / sizeof(Object::value_type))));
            bool first = true;
            for (auto c = v.items(); !c.done();) {
                BufferedValue key = c.next();
                // The first key must be a string. Later keys may also be bytes, which are refused
                // when utf8::validate flags them and otherwise read through text().
                if (key.kind() != K::String) {
                    if (first) return fail(invalid_type(describe(key), "a string key"));
                    if (key.kind() != K::Bytes) return fail(invalid_type(describe(key), "a string"));
                    if (utf8::validate(key.bytes())) return fail(invalid_value(found::kBytes, "a string"));
                }
                first = false;
                auto value = from_buffered(c.next());
                if (!value) return value;
                // Writers put keys in ascending order, so the end is the usual place; a repeated key still wins.
                object.insert_or_assign(object.end(), std::string(key.text()), std::move(*value));
            }
            return DynamicValue(std::move(object));
        }
    }
    // Reached only for a kind the switch does not list, which gives null.
    return DynamicValue();
}

}  // namespace vask::common::protocol
