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
    explicit Reader(std::span<const std::uint8_t> data, std::size_t position = 0)
        : end_(data.data() + data.size()), begin_(data.data()) {
        seek(position);
    }

    std::span<const std::uint8_t> data() const { return {begin_, end_}; }
    std::size_t position() const { return static_cast<std::size_t>(p_ - begin_); }
    // A position past the end stands at the end.
    void seek(std::size_t position) {
        p_ = position < static_cast<std::size_t>(end_ - begin_) ? begin_ + position : end_;
    }
    std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
    bool at_end() const { return p_ == end_; }

    // Why the last failed read stopped, and at which marker (for WrongType).
    Fault fault() const { return fault_; }
    std::uint8_t fault_marker() const { return fault_marker_; }
    RpcDecodeError error(ReservedAs reserved = ReservedAs::WrongMarker) const {
        return RpcDecodeError::from(fault_, fault_marker_, reserved);
    }

    // The next marker without consuming it; fails only at the end of the data.
    bool peek(std::uint8_t& marker) {
        if (at_end()) return fail(Fault::EndOfMarker);
        marker = *p_;
        return true;
    }

    // One header: for arrays and maps only the count (nothing entered), for everything else the whole value. The
    // reserved marker fails with Fault::Reserved.
    bool read_token(Token& t);

    // Any integer form (positive and negative fixint, uint 8 to 64, int 8 to 64) whose value lies in [0, max];
    // another type is WrongType, a negative value or one above max OutOfRange.
    bool read_uint(std::uint64_t max, std::uint64_t& out) {
        if (p_ != end_ && *p_ <= 0x7F && *p_ <= max) {
            out = *p_++;
            return true;
        }
        return read_uint_slow(max, out);
    }

    // Headers of a given family: fixed, 16- and 32-bit forms. The count or length only; nothing is entered.
    [[gnu::always_inline]] bool read_array_header(std::uint64_t& count) { return read_count(Family::Array, count); }
    [[gnu::always_inline]] bool read_map_header(std::uint64_t& count) { return read_count(Family::Map, count); }
    [[gnu::always_inline]] bool read_bin_header(std::uint64_t& length) { return read_count(Family::Bin, length); }

    // A str's or a bin's bytes, which must lie within the data; str_or_bin takes either and tells which.
    [[gnu::always_inline]] bool read_str(std::span<const std::uint8_t>& out) { return read_payload(Family::Str, out); }
    [[gnu::always_inline]] bool read_bin(std::span<const std::uint8_t>& out) { return read_payload(Family::Bin, out); }
    bool read_str_or_bin(std::span<const std::uint8_t>& out, bool& is_str);

    // float 64 only.
    bool read_f64(double& out);
    bool read_bool(bool& out);
    // Consumes a nil; another value is WrongType.
    bool read_nil();

    // Steps over one complete value; every byte of it must be there.
    bool skip_value() {
        Checked rules;
        std::uint64_t at = position();
        if (auto f = msgpack::skip_value(data(), at, rules)) return fail(*f);
        p_ = begin_ + at;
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

    const std::uint8_t* p_ = nullptr;
    const std::uint8_t* end_;
    const std::uint8_t* begin_;
    Fault fault_ = Fault::EndOfMarker;
    std::uint8_t fault_marker_ = 0;
};

// ---- definitions ----

inline bool Reader::read_token(Token& t) {
    if (at_end()) return fail(Fault::EndOfMarker);
    Head h;
    const HeadStatus status = read_head(p_, remaining(), h);
    if (status == HeadStatus::Reserved) return fail(Fault::Reserved, h.marker);
    if (status == HeadStatus::CutField) return fail(Fault::EndOfField, h.marker);
    t.marker = h.marker;
    t.family = h.family;
    p_ += h.header;
    if (h.fixed > remaining()) return fail(Fault::EndOfField, h.marker);
    const std::uint8_t* fixed = p_;
    p_ += h.fixed;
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
            t.bytes = std::span(p_, static_cast<std::size_t>(h.size));
            p_ += h.size;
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
    const std::uint8_t m = *p_;
    std::uint64_t v;
    if (m <= 0x7F) {
        v = m;
        ++p_;
    } else if (m >= 0xE0) {
        ++p_;
        return fail(Fault::OutOfRange, m);
    } else if (m >= 0xCC && m <= 0xD3) {
        const std::size_t width = std::size_t{1} << ((m - 0xCC) & 3);
        if (remaining() < 1 + width) return fail(Fault::EndOfField, m);
        v = load_be(p_ + 1, width);
        p_ += 1 + width;
        if (m >= 0xD0 && (v >> (8 * width - 1)) != 0) return fail(Fault::OutOfRange, m);  // negative
    } else {
        return fail(Fault::WrongType, m);
    }
    if (v > max) return fail(Fault::OutOfRange, m);
    out = v;
    return true;
}

[[gnu::always_inline]] inline bool Reader::read_count(Family family, std::uint64_t& count) {
    if (at_end()) return fail(Fault::EndOfMarker);
    const std::uint8_t m = *p_;
    if ((m & 0xF0) == (family == Family::Map ? 0x80 : 0x90)) {  // fixmap, fixarray
        count = m & 0x0Fu;
        ++p_;
        return true;
    }
    if (family_of(m) != family) return fail(Fault::WrongType, m);
    Head h;
    if (read_head(p_, remaining(), h) != HeadStatus::Ok) return fail(Fault::EndOfField, m);
    p_ += h.header;
    count = h.size;
    return true;
}

[[gnu::always_inline]] inline bool Reader::read_payload(Family family, std::span<const std::uint8_t>& out) {
    if (at_end()) return fail(Fault::EndOfMarker);
    const std::uint8_t m = *p_;
    if (family == Family::Str && (m & 0xE0) == 0xA0) {  // fixstr
        const std::size_t n = m & 0x1Fu;
        if (n >= remaining()) return fail(Fault::EndOfPayload, m);
        out = std::span(p_ + 1, n);
        p_ += 1 + n;
        return true;
    }
    if (family_of(m) != family) return fail(Fault::WrongType, m);
    Head h;
    if (read_head(p_, remaining(), h) != HeadStatus::Ok) return fail(Fault::EndOfField, m);
    if (h.size > remaining() - h.header) return fail(Fault::EndOfPayload, m);
    out = std::span(p_ + h.header, static_cast<std::size_t>(h.size));
    p_ += h.header + h.size;
    return true;
}

[[gnu::always_inline]] inline bool Reader::read_str_or_bin(std::span<const std::uint8_t>& out, bool& is_str) {
    if (at_end()) return fail(Fault::EndOfMarker);
    const std::uint8_t m = *p_;
    if ((m & 0xE0) == 0xA0) {  // fixstr
        const std::size_t n = m & 0x1Fu;
        if (n >= remaining()) return fail(Fault::EndOfPayload, m);
        is_str = true;
        out = std::span(p_ + 1, n);
        p_ += 1 + n;
        return true;
    }
    if ((m == 0xC4 || m == 0xD9) && remaining() >= 2) {  // bin 8, str 8
        const std::size_t n = p_[1];
        if (n > remaining() - 2) return fail(Fault::EndOfPayload, m);
        is_str = m == 0xD9;
        out = std::span(p_ + 2, n);
        p_ += 2 + n;
        return true;
    }
    is_str = family_of(m) == Family::Str;
    return read_payload(is_str ? Family::Str : Family::Bin, out);
}

inline bool Reader::read_f64(double& out) {
    if (at_end()) return fail(Fault::EndOfMarker);
    const std::uint8_t m = *p_;
    if (m != 0xCB) return fail(Fault::WrongType, m);
    if (remaining() < 9) return fail(Fault::EndOfField, m);
    out = std::bit_cast<double>(load_be(p_ + 1, 8));
    p_ += 9;
    return true;
}

inline bool Reader::read_bool(bool& out) {
    if (at_end()) return fail(Fault::EndOfMarker);
    const std::uint8_t m = *p_;
    if (m != 0xC2 && m != 0xC3) return fail(Fault::WrongType, m);
    out = m == 0xC3;
    ++p_;
    return true;
}

inline bool Reader::read_nil() {
    if (at_end()) return fail(Fault::EndOfMarker);
    if (*p_ != 0xC0) return fail(Fault::WrongType, *p_);
    ++p_;
    return true;
}

}  // namespace vask::common::msgpack
