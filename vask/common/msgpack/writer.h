// MessagePack writing in the smallest form, appending to a growable buffer. Every encoder of the system
// (RPC frames, room protocol messages, voice datagrams, encryption envelopes, values from Python) writes through
// these functions.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "vask/common/bytes.h"

namespace vask::common::msgpack {

namespace detail {
template <class T>
inline void put_be(BytesMut& out, T value) {
    for (int shift = 8 * (static_cast<int>(sizeof(T)) - 1); shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> shift));
    }
}
}  // namespace detail

inline void write_nil(BytesMut& out) { out.push_back(0xC0); }
inline void write_bool(BytesMut& out, bool v) { out.push_back(v ? 0xC3 : 0xC2); }

// positive fixint, uint 8, uint 16, uint 32, uint 64
inline void write_uint(BytesMut& out, std::uint64_t v) {
    if (v < 128) {
        out.push_back(static_cast<std::uint8_t>(v));
    } else if (v <= 0xFF) {
        out.push_back(0xCC);
        out.push_back(static_cast<std::uint8_t>(v));
    } else if (v <= 0xFFFF) {
        out.push_back(0xCD);
        detail::put_be<std::uint16_t>(out, static_cast<std::uint16_t>(v));
    } else if (v <= 0xFFFFFFFFu) {
        out.push_back(0xCE);
        detail::put_be<std::uint32_t>(out, static_cast<std::uint32_t>(v));
    } else {
        out.push_back(0xCF);
        detail::put_be<std::uint64_t>(out, v);
    }
}

// Non-negative values as write_uint; negative ones as negative fixint, int 8, int 16, int 32 or int 64.
inline void write_int(BytesMut& out, std::int64_t v) {
    if (v >= 0) {
        write_uint(out, static_cast<std::uint64_t>(v));
    } else if (v >= -32) {
        out.push_back(static_cast<std::uint8_t>(v));
    } else if (v >= -128) {
        out.push_back(0xD0);
        out.push_back(static_cast<std::uint8_t>(v));
    } else if (v >= -32768) {
        out.push_back(0xD1);
        detail::put_be<std::uint16_t>(out, static_cast<std::uint16_t>(v));
    } else if (v >= INT32_MIN) {
        out.push_back(0xD2);
        detail::put_be<std::uint32_t>(out, static_cast<std::uint32_t>(v));
    } else {
        out.push_back(0xD3);
        detail::put_be<std::uint64_t>(out, static_cast<std::uint64_t>(v));
    }
}

inline void write_f32(BytesMut& out, float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    out.push_back(0xCA);
    detail::put_be<std::uint32_t>(out, bits);
}

inline void write_f64(BytesMut& out, double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    out.push_back(0xCB);
    detail::put_be<std::uint64_t>(out, bits);
}

// fixstr (up to 31 bytes), str 8, str 16, str 32
inline void write_str_header(BytesMut& out, std::size_t len) {
    if (len < 32) {
        out.push_back(static_cast<std::uint8_t>(0xA0 | len));
    } else if (len <= 0xFF) {
        out.push_back(0xD9);
        out.push_back(static_cast<std::uint8_t>(len));
    } else if (len <= 0xFFFF) {
        out.push_back(0xDA);
        detail::put_be<std::uint16_t>(out, static_cast<std::uint16_t>(len));
    } else {
        out.push_back(0xDB);
        detail::put_be<std::uint32_t>(out, static_cast<std::uint32_t>(len));
    }
}

inline void write_str(BytesMut& out, std::string_view s) {
    write_str_header(out, s.size());
    out.insert(out.end(), s.begin(), s.end());
}

// bin 8 (also for the empty byte string), bin 16, bin 32
inline void write_bin_header(BytesMut& out, std::size_t len) {
    if (len <= 0xFF) {
        out.push_back(0xC4);
        out.push_back(static_cast<std::uint8_t>(len));
    } else if (len <= 0xFFFF) {
        out.push_back(0xC5);
        detail::put_be<std::uint16_t>(out, static_cast<std::uint16_t>(len));
    } else {
        out.push_back(0xC6);
        detail::put_be<std::uint32_t>(out, static_cast<std::uint32_t>(len));
    }
}

inline void write_bin(BytesMut& out, std::span<const std::uint8_t> b) {
    write_bin_header(out, b.size());
    out.insert(out.end(), b.begin(), b.end());
}

// fixarray (up to 15), array 16, array 32
inline void write_array_header(BytesMut& out, std::size_t count) {
    if (count <= 15) {
        out.push_back(static_cast<std::uint8_t>(0x90 | count));
    } else if (count <= 0xFFFF) {
        out.push_back(0xDC);
        detail::put_be<std::uint16_t>(out, static_cast<std::uint16_t>(count));
    } else {
        out.push_back(0xDD);
        detail::put_be<std::uint32_t>(out, static_cast<std::uint32_t>(count));
    }
}

// fixmap (up to 15), map 16, map 32
inline void write_map_header(BytesMut& out, std::size_t count) {
    if (count <= 15) {
        out.push_back(static_cast<std::uint8_t>(0x80 | count));
    } else if (count <= 0xFFFF) {
        out.push_back(0xDE);
        detail::put_be<std::uint16_t>(out, static_cast<std::uint16_t>(count));
    } else {
        out.push_back(0xDF);
        detail::put_be<std::uint32_t>(out, static_cast<std::uint32_t>(count));
    }
}

}  // namespace vask::common::msgpack
