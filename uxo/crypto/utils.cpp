#include "uxo/crypto/utils.h"

namespace uxo::crypto {

namespace {

std::uint64_t load_be(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

bool EnvelopeReader::take(std::size_t n, const std::uint8_t*& p) {
    if (n > remaining()) return false;
    p = data_.data() + pos_;
    pos_ += n;
    return true;
}

bool EnvelopeReader::skip(std::size_t n) {
    const std::uint8_t* p;
    return take(n, p);
}

bool EnvelopeReader::read_array_header(std::uint32_t& count) {
    const std::uint8_t* p;
    if (!take(1, p)) return false;
    std::uint8_t b = *p;
    if (b >= 0x90 && b <= 0x9f) {
        count = b & 0x0f;
        return true;
    }
    int width = b == 0xdc ? 2 : b == 0xdd ? 4 : 0;
    if (width == 0 || !take(static_cast<std::size_t>(width), p)) return false;
    count = static_cast<std::uint32_t>(load_be(p, width));
    return true;
}

bool EnvelopeReader::read_bin_header(std::uint32_t& len) {
    const std::uint8_t* p;
    if (!take(1, p)) return false;
    int width = *p == 0xc4 ? 1 : *p == 0xc5 ? 2 : *p == 0xc6 ? 4 : 0;
    if (width == 0 || !take(static_cast<std::size_t>(width), p)) return false;
    len = static_cast<std::uint32_t>(load_be(p, width));
    return true;
}

bool EnvelopeReader::read_uint(std::uint64_t& value) {
    const std::uint8_t* p;
    if (!take(1, p)) return false;
    std::uint8_t b = *p;
    if (b <= 0x7f) {
        value = b;
        return true;
    }
    if (b < 0xcc || b > 0xcf) return false;
    int width = 1 << (b - 0xcc);
    if (!take(static_cast<std::size_t>(width), p)) return false;
    value = load_be(p, width);
    return true;
}

bool EnvelopeReader::read_int(std::uint64_t max, std::uint64_t& value) {
    if (remaining() == 0) return false;
    std::uint8_t b = data_[pos_];
    if (b <= 0x7f || (b >= 0xcc && b <= 0xcf)) {
        if (!read_uint(value)) return false;
        return value <= max;
    }
    if (b >= 0xd0 && b <= 0xd3) {
        const std::uint8_t* p;
        pos_ += 1;
        int width = 1 << (b - 0xd0);
        if (!take(static_cast<std::size_t>(width), p)) return false;
        std::uint64_t raw = load_be(p, width);
        // Sign bit of the stored width set: a negative value.
        if (raw >> (8 * width - 1)) return false;
        value = raw;
        return value <= max;
    }
    return false;  // negative fixint and every non-integer marker
}

bool BoundedWriter::put_be(std::uint64_t v, int bytes) {
    std::uint8_t* p = reserve(static_cast<std::size_t>(bytes));
    if (p == nullptr) return false;
    for (int i = bytes - 1; i >= 0; --i) {
        p[i] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
    return true;
}

bool BoundedWriter::write_uint(std::uint64_t v) {
    if (v <= 0x7f) return put(static_cast<std::uint8_t>(v));
    if (v <= 0xff) return room() >= 2 && put(0xcc) && put_be(v, 1);
    if (v <= 0xffff) return room() >= 3 && put(0xcd) && put_be(v, 2);
    if (v <= 0xffffffffu) return room() >= 5 && put(0xce) && put_be(v, 4);
    return room() >= 9 && put(0xcf) && put_be(v, 8);
}

bool BoundedWriter::write_array_header(std::uint64_t count) {
    if (count <= 15) return put(static_cast<std::uint8_t>(0x90 | count));
    if (count <= 0xffff) return room() >= 3 && put(0xdc) && put_be(count, 2);
    if (count <= 0xffffffffu) return room() >= 5 && put(0xdd) && put_be(count, 4);
    return false;
}

bool BoundedWriter::write_bin_header(std::uint64_t len) {
    if (len <= 0xff) return room() >= 2 && put(0xc4) && put_be(len, 1);
    if (len <= 0xffff) return room() >= 3 && put(0xc5) && put_be(len, 2);
    if (len <= 0xffffffffu) return room() >= 5 && put(0xc6) && put_be(len, 4);
    return false;
}

namespace utils {

bool skip_value(EnvelopeReader& reader) {
    // Values still to skip; each needs at least one byte, so more of them than bytes left can never complete.
    std::uint64_t pending = 1;
    auto data = reader.data();
    while (pending > 0) {
        if (pending > reader.remaining()) return false;
        std::uint8_t b = data[reader.pos()];
        if (!reader.skip(1)) return false;
        pending -= 1;
        std::uint64_t payload = 0;   // raw bytes behind the marker
        int length_width = 0;        // width of a big-endian length or count behind the marker
        enum { None, Raw, Array, Map } kind = None;
        if (b <= 0x7f || b >= 0xe0 || b == 0xc0 || b == 0xc2 || b == 0xc3) {
            continue;
        } else if (b <= 0x8f) {
            pending += 2ull * (b & 0x0f);
            continue;
        } else if (b <= 0x9f) {
            pending += b & 0x0f;
            continue;
        } else if (b <= 0xbf) {
            payload = b & 0x1f;
        } else {
            switch (b) {
                case 0xc1: return false;
                case 0xc4: case 0xd9: kind = Raw; length_width = 1; break;
                case 0xc5: case 0xda: kind = Raw; length_width = 2; break;
                case 0xc6: case 0xdb: kind = Raw; length_width = 4; break;
                case 0xc7: kind = Raw; length_width = 1; payload = 1; break;  // ext 8: length, type, data
                case 0xc8: kind = Raw; length_width = 2; payload = 1; break;
                case 0xc9: kind = Raw; length_width = 4; payload = 1; break;
                case 0xca: payload = 4; break;
                case 0xcb: payload = 8; break;
                case 0xcc: case 0xd0: payload = 1; break;
                case 0xcd: case 0xd1: payload = 2; break;
                case 0xce: case 0xd2: payload = 4; break;
                case 0xcf: case 0xd3: payload = 8; break;
                case 0xd4: payload = 2; break;  // fixext 1..16: type byte and data
                case 0xd5: payload = 3; break;
                case 0xd6: payload = 5; break;
                case 0xd7: payload = 9; break;
                case 0xd8: payload = 17; break;
                case 0xdc: kind = Array; length_width = 2; break;
                case 0xdd: kind = Array; length_width = 4; break;
                case 0xde: kind = Map; length_width = 2; break;
                case 0xdf: kind = Map; length_width = 4; break;
                default: return false;
            }
        }
        if (length_width > 0) {
            if (reader.remaining() < static_cast<std::size_t>(length_width)) return false;
            std::uint64_t n = load_be(data.data() + reader.pos(), length_width);
            if (!reader.skip(static_cast<std::size_t>(length_width))) return false;
            if (kind == Array) {
                pending += n;
                continue;
            }
            if (kind == Map) {
                pending += 2 * n;
                continue;
            }
            payload += n;
        }
        if (payload > reader.remaining() || !reader.skip(static_cast<std::size_t>(payload))) return false;
    }
    return true;
}

std::optional<std::uint64_t> skip_values(std::span<const std::uint8_t> bytes) {
    EnvelopeReader reader(bytes);
    std::uint64_t count = 0;
    while (reader.remaining() > 0) {
        if (!skip_value(reader)) return std::nullopt;
        ++count;
    }
    return count;
}

}  // namespace utils

}  // namespace uxo::crypto
