// The MessagePack reader: one cursor over a byte span with the typed reads that every decoder of the system is
// built on (RPC frames, room protocol values, voice datagrams, encryption envelopes). Nothing is copied: texts and
// byte strings are views into the data. A read that fails returns false and records its Fault (and the marker it
// stopped at); the position is then unspecified, so a decoder drops the reader after a failure or seeks back.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "vask/common/msgpack/decode_error.h"
#include "vask/common/msgpack/head.h"
#include "vask/common/msgpack/skip.h"

namespace vask::common::msgpack {

// One value's header as read from the input: the scalar itself, the payload of a str, bin or extension, or the
// element count of an array or map (whose elements follow).
struct Token {
    std::uint8_t marker = 0;
    Family family = Family::Nil;
    std::uint64_t u = 0;  // UInt; array and map count
    std::int64_t i = 0;   // Int
    double f = 0;         // F32 (widened), F64
    bool b = false;       // Bool
    std::int8_t ext_type = 0;
    std::span<const std::uint8_t> bytes;  // Str, Bin, Ext payload
};

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data, std::size_t position = 0) : data_(data), pos_(position) {}

    std::span<const std::uint8_t> data() const { return data_; }
    std::size_t position() const { return pos_; }
    void seek(std::size_t position) { pos_ = position; }
    std::size_t remaining() const { return pos_ < data_.size() ? data_.size() - pos_ : 0; }
    bool at_end() const { return pos_ >= data_.size(); }

    // Why the last failed read stopped, and at which marker (for WrongType).
    Fault fault() const { return fault_; }
    std::uint8_t fault_marker() const { return fault_marker_; }
    RpcDecodeError error(ReservedAs reserved = ReservedAs::WrongMarker) const {
        return RpcDecodeError::from(fault_, fault_marker_, reserved);
    }

    // The next marker without consuming it; fails only at the end of the data.
    bool peek(std::uint8_t& marker) {
        if (at_end()) return fail(Fault::EndOfMarker);
        marker = data_[pos_];
        return true;
    }

    // One header: for arrays and maps only the count (nothing entered), for everything else the whole value. The
    // reserved marker fails with Fault::Reserved.
    bool read_token(Token& t);

    // Any integer form (positive and negative fixint, uint 8 to 64, int 8 to 64) whose value lies in [0, max];
    // another type is WrongType, a negative value or one above max OutOfRange.
    bool read_uint(std::uint64_t max, std::uint64_t& out) {
        if (pos_ < data_.size() && data_[pos_] <= 0x7F && data_[pos_] <= max) {
            out = data_[pos_++];
            return true;
        }
        return read_uint_slow(max, out);
    }

    // Headers of a given family: fixed, 16- and 32-bit forms. The count or length only; nothing is entered.
    bool read_array_header(std::uint64_t& count) { return read_count(Family::Array, count); }
    bool read_map_header(std::uint64_t& count) { return read_count(Family::Map, count); }
    bool read_bin_header(std::uint64_t& length) { return read_count(Family::Bin, length); }

    // A str's or a bin's bytes, which must lie within the data; str_or_bin takes either and tells which.
    bool read_str(std::span<const std::uint8_t>& out) { return read_payload(Family::Str, out); }
    bool read_bin(std::span<const std::uint8_t>& out) { return read_payload(Family::Bin, out); }
    bool read_str_or_bin(std::span<const std::uint8_t>& out, bool& is_str);

    // float 64 only.
    bool read_f64(double& out);
    bool read_bool(bool& out);
    // Consumes a nil; another value is WrongType.
    bool read_nil();

    // Steps over one complete value; every byte of it must be there.
    bool skip_value() {
        Checked rules;
        std::uint64_t at = pos_;
        if (auto f = msgpack::skip_value(data_, at, rules)) return fail(*f, at < data_.size() ? data_[at] : 0);
        pos_ = static_cast<std::size_t>(at);
        return true;
    }

private:
    bool fail(Fault fault, std::uint8_t marker = 0) {
        fault_ = fault;
        fault_marker_ = marker;
        return false;
    }
    bool read_uint_slow(std::uint64_t max, std::uint64_t& out);
    bool read_count(Family family, std::uint64_t& count);
    bool read_payload(Family family, std::span<const std::uint8_t>& out);

    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    Fault fault_ = Fault::EndOfMarker;
    std::uint8_t fault_marker_ = 0;
};

// ---- definitions ----

inline bool Reader::read_token(Token& t) {
    if (at_end()) return fail(Fault::EndOfMarker);
    Head h;
    const HeadStatus status = read_head(data_.data() + pos_, data_.size() - pos_, h);
    if (status == HeadStatus::Reserved) return fail(Fault::Reserved, h.marker);
    if (status == HeadStatus::CutField) return fail(Fault::EndOfField, h.marker);
    t.marker = h.marker;
    t.family = h.family;
    pos_ += h.header;
    if (h.fixed > remaining()) return fail(Fault::EndOfField, h.marker);
    const std::uint8_t* fixed = data_.data() + pos_;
    pos_ += h.fixed;
    switch (h.family) {
        case Family::UInt: t.u = h.fixed == 0 ? h.marker : load_be(fixed, h.fixed); break;
        case Family::Int:
            if (h.fixed == 0) {
                t.i = static_cast<std::int8_t>(h.marker);
            } else {
                const std::uint64_t raw = load_be(fixed, h.fixed);
                const unsigned shift = 64 - 8 * h.fixed;
                t.i = static_cast<std::int64_t>(raw << shift) >> shift;  // sign-extended from its width
            }
            break;
        case Family::F32: {
            const auto bits = static_cast<std::uint32_t>(load_be(fixed, 4));
            t.f = static_cast<double>(std::bit_cast<float>(bits));
            break;
        }
        case Family::F64: t.f = std::bit_cast<double>(load_be(fixed, 8)); break;
        case Family::Bool: t.b = h.marker == 0xC3; break;
        case Family::Ext: t.ext_type = static_cast<std::int8_t>(fixed[0]); [[fallthrough]];
        case Family::Str:
        case Family::Bin:
            if (h.size > remaining()) return fail(Fault::EndOfPayload, h.marker);
            t.bytes = data_.subspan(pos_, static_cast<std::size_t>(h.size));
            pos_ += static_cast<std::size_t>(h.size);
            break;
        case Family::Array:
        case Family::Map: t.u = h.size; break;
        case Family::Nil:
        case Family::Reserved: break;
    }
    return true;
}

inline bool Reader::read_uint_slow(std::uint64_t max, std::uint64_t& out) {
    if (at_end()) return fail(Fault::EndOfMarker);
    const std::uint8_t m = data_[pos_];
    std::uint64_t v;
    if (m <= 0x7F) {
        v = m;
        ++pos_;
    } else if (m >= 0xE0) {
        ++pos_;
        return fail(Fault::OutOfRange, m);
    } else if (m >= 0xCC && m <= 0xD3) {
        const std::size_t width = std::size_t{1} << ((m - 0xCC) & 3);
        if (remaining() < 1 + width) return fail(Fault::EndOfField, m);
        v = load_be(data_.data() + pos_ + 1, width);
        pos_ += 1 + width;
        if (m >= 0xD0 && (v >> (8 * width - 1)) != 0) return fail(Fault::OutOfRange, m);  // negative
    } else {
        return fail(Fault::WrongType, m);
    }
    if (v > max) return fail(Fault::OutOfRange, m);
    out = v;
    return true;
}

inline bool Reader::read_count(Family family, std::uint64_t& count) {
    if (at_end()) return fail(Fault::EndOfMarker);
    const std::uint8_t m = data_[pos_];
    if (family_of(m) != family) return fail(Fault::WrongType, m);
    Head h;
    if (read_head(data_.data() + pos_, data_.size() - pos_, h) != HeadStatus::Ok) return fail(Fault::EndOfField, m);
    pos_ += h.header;
    count = h.size;
    return true;
}

inline bool Reader::read_payload(Family family, std::span<const std::uint8_t>& out) {
    if (at_end()) return fail(Fault::EndOfMarker);
    const std::uint8_t m = data_[pos_];
    if (family_of(m) != family) return fail(Fault::WrongType, m);
    Head h;
    if (read_head(data_.data() + pos_, data_.size() - pos_, h) != HeadStatus::Ok) return fail(Fault::EndOfField, m);
    if (h.size > remaining() - h.header) return fail(Fault::EndOfPayload, m);
    out = data_.subspan(pos_ + h.header, static_cast<std::size_t>(h.size));
    pos_ += h.header + static_cast<std::size_t>(h.size);
    return true;
}

inline bool Reader::read_str_or_bin(std::span<const std::uint8_t>& out, bool& is_str) {
    if (at_end()) return fail(Fault::EndOfMarker);
    is_str = family_of(data_[pos_]) == Family::Str;
    return read_payload(is_str ? Family::Str : Family::Bin, out);
}

inline bool Reader::read_f64(double& out) {
    if (at_end()) return fail(Fault::EndOfMarker);
    const std::uint8_t m = data_[pos_];
    if (m != 0xCB) return fail(Fault::WrongType, m);
    if (remaining() < 9) return fail(Fault::EndOfField, m);
    out = std::bit_cast<double>(load_be(data_.data() + pos_ + 1, 8));
    pos_ += 9;
    return true;
}

inline bool Reader::read_bool(bool& out) {
    if (at_end()) return fail(Fault::EndOfMarker);
    const std::uint8_t m = data_[pos_];
    if (m != 0xC2 && m != 0xC3) return fail(Fault::WrongType, m);
    out = m == 0xC3;
    ++pos_;
    return true;
}

inline bool Reader::read_nil() {
    if (at_end()) return fail(Fault::EndOfMarker);
    if (data_[pos_] != 0xC0) return fail(Fault::WrongType, data_[pos_]);
    ++pos_;
    return true;
}

}  // namespace vask::common::msgpack
