// The MessagePack writer: every value in its smallest form, appended either to a growable buffer (BytesMut) or,
// without allocating, into a caller's fixed buffer through a FixedWriter. Every encoder of the system (RPC frames,
// room protocol messages, voice datagrams, encryption envelopes, values from Python) writes through these functions.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "vask/common/bytes.h"

namespace vask::common::msgpack {

// Writes into a caller's buffer from a position on. A write that does not fit writes nothing and marks the writer
// failed; every later write is refused too, so a caller checks ok() once at the end. What was written before the
// failing value stays in the buffer.
class FixedWriter {
public:
    explicit FixedWriter(std::span<std::uint8_t> buffer, std::size_t position = 0)
        : buf_(buffer), pos_(position) {}

    bool ok() const { return !failed_; }
    std::size_t position() const { return pos_; }
    std::size_t room() const { return failed_ ? 0 : buf_.size() - pos_; }
    std::uint8_t* data() const { return buf_.data(); }
    std::span<std::uint8_t> written() const { return buf_.first(pos_); }

    bool put(std::uint8_t byte) { return append(&byte, 1); }
    bool put(std::span<const std::uint8_t> bytes) { return append(bytes.data(), bytes.size()); }
    bool append(const std::uint8_t* p, std::size_t n) {
        if (n > room()) return refuse();
        if (n != 0) std::memcpy(buf_.data() + pos_, p, n);
        pos_ += n;
        return true;
    }
    // Takes n bytes for the caller to fill and returns where they start (nullptr when they do not fit).
    std::uint8_t* reserve(std::size_t n) {
        if (n > room()) {
            refuse();
            return nullptr;
        }
        std::uint8_t* p = buf_.data() + pos_;
        pos_ += n;
        return p;
    }

private:
    bool refuse() {
        failed_ = true;
        return false;
    }
    std::span<std::uint8_t> buf_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

namespace detail {

// A marker followed by `width` big-endian bytes of v, as one unit.
inline void put_head(BytesMut& out, std::uint8_t marker, std::uint64_t v, unsigned width) {
    out.push_back(marker);
    for (unsigned k = width; k-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}
inline void put_head(FixedWriter& out, std::uint8_t marker, std::uint64_t v, unsigned width) {
    std::uint8_t head[9];
    head[0] = marker;
    for (unsigned k = 0; k < width; ++k) head[1 + k] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - k)));
    out.append(head, 1 + width);
}
inline void put_bytes(BytesMut& out, std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
inline void put_bytes(FixedWriter& out, std::span<const std::uint8_t> b) { out.put(b); }

// The smallest of the three forms whose length field holds n: (marker8, 1 byte), (marker16, 2), (marker32, 4).
template <class Out>
void put_sized(Out& out, std::uint8_t marker8, std::uint64_t n) {
    if (n <= 0xFF) {
        put_head(out, marker8, n, 1);
    } else if (n <= 0xFFFF) {
        put_head(out, static_cast<std::uint8_t>(marker8 + 1), n, 2);
    } else {
        put_head(out, static_cast<std::uint8_t>(marker8 + 2), n, 4);
    }
}

}  // namespace detail

template <class Out>
void write_nil(Out& out) {
    detail::put_head(out, 0xC0, 0, 0);
}
template <class Out>
void write_bool(Out& out, bool v) {
    detail::put_head(out, v ? 0xC3 : 0xC2, 0, 0);
}

// positive fixint, uint 8, uint 16, uint 32, uint 64
template <class Out>
void write_uint(Out& out, std::uint64_t v) {
    if (v < 128) {
        detail::put_head(out, static_cast<std::uint8_t>(v), 0, 0);
    } else if (v <= 0xFF) {
        detail::put_head(out, 0xCC, v, 1);
    } else if (v <= 0xFFFF) {
        detail::put_head(out, 0xCD, v, 2);
    } else if (v <= 0xFFFFFFFFu) {
        detail::put_head(out, 0xCE, v, 4);
    } else {
        detail::put_head(out, 0xCF, v, 8);
    }
}

// Non-negative values as write_uint; negative ones as negative fixint, int 8, int 16, int 32 or int 64.
template <class Out>
void write_int(Out& out, std::int64_t v) {
    const auto bits = static_cast<std::uint64_t>(v);
    if (v >= 0) {
        write_uint(out, bits);
    } else if (v >= -32) {
        detail::put_head(out, static_cast<std::uint8_t>(v), 0, 0);
    } else if (v >= -128) {
        detail::put_head(out, 0xD0, bits, 1);
    } else if (v >= -32768) {
        detail::put_head(out, 0xD1, bits, 2);
    } else if (v >= INT32_MIN) {
        detail::put_head(out, 0xD2, bits, 4);
    } else {
        detail::put_head(out, 0xD3, bits, 8);
    }
}

template <class Out>
void write_f32(Out& out, float v) {
    detail::put_head(out, 0xCA, std::bit_cast<std::uint32_t>(v), 4);
}
template <class Out>
void write_f64(Out& out, double v) {
    detail::put_head(out, 0xCB, std::bit_cast<std::uint64_t>(v), 8);
}

// fixstr (up to 31 bytes), str 8, str 16, str 32
template <class Out>
void write_str_header(Out& out, std::size_t len) {
    if (len < 32) {
        detail::put_head(out, static_cast<std::uint8_t>(0xA0 | len), 0, 0);
    } else {
        detail::put_sized(out, 0xD9, len);
    }
}

template <class Out>
void write_str(Out& out, std::string_view s) {
    write_str_header(out, s.size());
    detail::put_bytes(out, std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// bin 8 (also for the empty byte string), bin 16, bin 32
template <class Out>
void write_bin_header(Out& out, std::size_t len) {
    detail::put_sized(out, 0xC4, len);
}

template <class Out>
void write_bin(Out& out, std::span<const std::uint8_t> b) {
    write_bin_header(out, b.size());
    detail::put_bytes(out, b);
}

// fixarray (up to 15), array 16, array 32
template <class Out>
void write_array_header(Out& out, std::size_t count) {
    if (count <= 15) {
        detail::put_head(out, static_cast<std::uint8_t>(0x90 | count), 0, 0);
    } else if (count <= 0xFFFF) {
        detail::put_head(out, 0xDC, count, 2);
    } else {
        detail::put_head(out, 0xDD, count, 4);
    }
}

// array 16 whatever the count: a header that is filled in after its elements have been written.
template <class Out>
void write_array16_header(Out& out, std::uint16_t count) {
    detail::put_head(out, 0xDC, count, 2);
}

// fixmap (up to 15), map 16, map 32
template <class Out>
void write_map_header(Out& out, std::size_t count) {
    if (count <= 15) {
        detail::put_head(out, static_cast<std::uint8_t>(0x80 | count), 0, 0);
    } else if (count <= 0xFFFF) {
        detail::put_head(out, 0xDE, count, 2);
    } else {
        detail::put_head(out, 0xDF, count, 4);
    }
}

}  // namespace vask::common::msgpack
