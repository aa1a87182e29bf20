#include "uxo/audio/datagram.h"

#include <cstring>
#include <limits>

namespace uxo::audio {

namespace {

constexpr const char* kWriteError = "error while writing multi-byte MessagePack value";
constexpr const char* kMarkerError = "failed to read MessagePack marker";
constexpr const char* kDataError = "failed to read MessagePack data";
constexpr const char* kTypeError = "the type decoded isn't match with the expected one";
constexpr const char* kRangeError = "out of range integral type conversion attempted";

// Bounds-checked writer over a caller's fixed buffer; no allocation.
class FixedWriter {
public:
    explicit FixedWriter(std::span<uint8_t> buffer) : buf_(buffer) {}
    size_t written() const { return pos_; }

    bool put(uint8_t b) {
        if (pos_ >= buf_.size()) return false;
        buf_[pos_++] = b;
        return true;
    }
    bool put_be(uint64_t v, int bytes) {
        if (buf_.size() - pos_ < static_cast<size_t>(bytes)) {
            // Leave what fits, as a byte-by-byte writer would.
            for (int i = bytes - 1; i >= 0 && pos_ < buf_.size(); --i) buf_[pos_++] = static_cast<uint8_t>(v >> (8 * i));
            return false;
        }
        for (int i = bytes - 1; i >= 0; --i) buf_[pos_++] = static_cast<uint8_t>(v >> (8 * i));
        return true;
    }
    bool put_bytes(std::span<const uint8_t> b) {
        size_t n = std::min(b.size(), buf_.size() - pos_);
        if (n != 0) std::memcpy(buf_.data() + pos_, b.data(), n);
        pos_ += n;
        return n == b.size();
    }
    bool uint(uint64_t v) {
        if (v < 128) return put(static_cast<uint8_t>(v));
        if (v <= 0xFF) return put(0xCC) && put_be(v, 1);
        if (v <= 0xFFFF) return put(0xCD) && put_be(v, 2);
        if (v <= 0xFFFFFFFFu) return put(0xCE) && put_be(v, 4);
        return put(0xCF) && put_be(v, 8);
    }
    bool array_header(size_t n) {
        if (n < 16) return put(static_cast<uint8_t>(0x90 | n));
        if (n <= 0xFFFF) return put(0xDC) && put_be(n, 2);
        return put(0xDD) && put_be(n, 4);
    }
    bool f64(double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        return put(0xCB) && put_be(bits, 8);
    }
    bool bin(std::span<const uint8_t> b) {
        bool ok;
        if (b.size() < 256) {
            ok = put(0xC4) && put_be(b.size(), 1);
        } else if (b.size() < 65536) {
            ok = put(0xC5) && put_be(b.size(), 2);
        } else {
            ok = put(0xC6) && put_be(b.size(), 4);
        }
        return ok && put_bytes(b);
    }

private:
    std::span<uint8_t> buf_;
    size_t pos_ = 0;
};

// floor(total milliseconds / 20), saturating.
uint64_t time_field_units(Duration d) {
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    uint64_t ms_from_secs = d.secs > max / 1000 ? max : d.secs * 1000;
    uint64_t ms_from_nanos = d.nanos / 1000000u;
    uint64_t total = ms_from_secs > max - ms_from_nanos ? max : ms_from_secs + ms_from_nanos;
    return total / 20;
}

// Reader of the few MessagePack forms a voice datagram uses, with the reader error texts.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> data) : data_(data) {}
    size_t remaining() const { return data_.size() - pos_; }

    const char* marker(uint8_t& out) {
        if (pos_ >= data_.size()) return kMarkerError;
        out = data_[pos_++];
        return nullptr;
    }
    const char* be(uint64_t& out, size_t bytes) {
        if (remaining() < bytes) return kDataError;
        uint64_t v = 0;
        for (size_t i = 0; i < bytes; ++i) v = (v << 8) | data_[pos_ + i];
        pos_ += bytes;
        out = v;
        return nullptr;
    }
    // Any integer form; a negative value or one above `max` is out of range.
    const char* uint(uint64_t& out, uint64_t max) {
        uint8_t m;
        if (const char* e = marker(m)) return e;
        uint64_t raw = 0;
        bool negative = false;
        if (m <= 0x7F) {
            raw = m;
        } else if (m >= 0xE0) {
            negative = true;
        } else {
            size_t width;
            bool is_signed;
            switch (m) {
                case 0xCC: width = 1; is_signed = false; break;
                case 0xCD: width = 2; is_signed = false; break;
                case 0xCE: width = 4; is_signed = false; break;
                case 0xCF: width = 8; is_signed = false; break;
                case 0xD0: width = 1; is_signed = true; break;
                case 0xD1: width = 2; is_signed = true; break;
                case 0xD2: width = 4; is_signed = true; break;
                case 0xD3: width = 8; is_signed = true; break;
                default: return kTypeError;
            }
            if (const char* e = be(raw, width)) return e;
            if (is_signed) {
                uint64_t sign_bit = uint64_t{1} << (8 * width - 1);
                negative = (raw & sign_bit) != 0;
            }
        }
        if (negative || raw > max) return kRangeError;
        out = raw;
        return nullptr;
    }
    const char* array_header(uint64_t& out) {
        uint8_t m;
        if (const char* e = marker(m)) return e;
        if ((m & 0xF0) == 0x90) {
            out = m & 0x0F;
            return nullptr;
        }
        if (m == 0xDC) return be(out, 2);
        if (m == 0xDD) return be(out, 4);
        return kTypeError;
    }
    const char* f64(double& out) {
        uint8_t m;
        if (const char* e = marker(m)) return e;
        if (m != 0xCB) return kTypeError;
        uint64_t bits;
        if (const char* e = be(bits, 8)) return e;
        std::memcpy(&out, &bits, 8);
        return nullptr;
    }
    const char* bin(std::span<const uint8_t>& out) {
        uint8_t m;
        if (const char* e = marker(m)) return e;
        uint64_t len;
        const char* e = nullptr;
        switch (m) {
            case 0xC4: e = be(len, 1); break;
            case 0xC5: e = be(len, 2); break;
            case 0xC6: e = be(len, 4); break;
            default: return kTypeError;
        }
        if (e) return e;
        if (remaining() < len) return kDataError;
        out = data_.subspan(pos_, static_cast<size_t>(len));
        pos_ += static_cast<size_t>(len);
        return nullptr;
    }
    // QUIC variable-length integer.
    const char* varint(uint64_t& out) {
        if (pos_ >= data_.size()) return "unexpected end of buffer";
        size_t len = size_t{1} << (data_[pos_] >> 6);
        if (remaining() < len) return "unexpected end of buffer";
        uint64_t v = data_[pos_] & 0x3F;
        for (size_t i = 1; i < len; ++i) v = (v << 8) | data_[pos_ + i];
        pos_ += len;
        out = v;
        return nullptr;
    }

private:
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
};

vask::common::Err<DatagramError> error(const char* text) { return vask::common::fail(DatagramError{text}); }

}  // namespace

vask::common::Result<size_t, DatagramError> VoiceDatagram::write(std::span<uint8_t> buffer,
                                                                 std::span<const uint16_t> media_ids,
                                                                 uint32_t sequence_number, uint32_t time_point,
                                                                 bool is_end_of_spurt, std::optional<Duration> time,
                                                                 const std::vector<double>* qos,
                                                                 std::span<const uint8_t> payload) {
    FixedWriter w(buffer);
    uint64_t flags = (is_end_of_spurt ? kFlagEndOfSpurt : 0) | (time ? kFlagHasTime : 0) |
                     (qos != nullptr ? kFlagHasQos : 0);
    size_t fields = 6 + (time ? 1 : 0) + (qos != nullptr ? 1 : 0);
    bool ok = w.put(0x00) && w.array_header(fields) && w.uint(1) && w.array_header(media_ids.size());
    for (size_t i = 0; ok && i < media_ids.size(); ++i) ok = w.uint(media_ids[i]);
    ok = ok && w.uint(sequence_number) && w.uint(time_point) && w.uint(flags);
    if (ok && time) ok = w.uint(time_field_units(*time));
    if (ok && qos != nullptr) {
        ok = w.array_header(qos->size());
        for (size_t i = 0; ok && i < qos->size(); ++i) ok = w.f64((*qos)[i]);
    }
    ok = ok && w.bin(payload);
    if (!ok) return error(kWriteError);
    return w.written();
}

vask::common::Result<VoiceDatagram, DatagramError> VoiceDatagram::parse(std::span<const uint8_t> data) {
    Reader r(data);
    uint64_t session_id;
    if (const char* e = r.varint(session_id)) return error(e);
    if (session_id != 0) {
        return vask::common::fail(DatagramError{"unexpected session id; " + std::to_string(session_id)});
    }
    uint64_t fields;
    if (const char* e = r.array_header(fields)) return error(e);
    if (fields < 6) return error("datagram contains too few fields");

    uint64_t kind;
    if (const char* e = r.uint(kind, 0xFF)) return error(e);
    if (kind != 1) return error("unknown kind");

    VoiceDatagram d;
    uint64_t id_count;
    if (const char* e = r.array_header(id_count)) return error(e);
    if (id_count > kMaxMediaIds) return error("too many media ids");
    for (uint64_t i = 0; i < id_count; ++i) {
        uint64_t id;
        if (const char* e = r.uint(id, 0xFFFF)) return error(e);
        d.media_ids.push_back(static_cast<uint16_t>(id));
    }

    uint64_t seq, tp, flags;
    if (const char* e = r.uint(seq, 0xFFFFFFFFu)) return error(e);
    if (const char* e = r.uint(tp, 0xFFFFFFFFu)) return error(e);
    if (const char* e = r.uint(flags, std::numeric_limits<uint64_t>::max())) return error(e);
    d.sequence_number = static_cast<uint32_t>(seq);
    d.time_point = static_cast<uint32_t>(tp);
    d.is_end_of_spurt = (flags & kFlagEndOfSpurt) != 0;
    bool has_time = (flags & kFlagHasTime) != 0;
    bool has_qos = (flags & kFlagHasQos) != 0;
    if (fields != 6u + (has_time ? 1u : 0u) + (has_qos ? 1u : 0u)) return error("invalid datagram length");

    if (has_time) {
        uint64_t units;
        if (const char* e = r.uint(units, 0xFFFFFFFFu)) return error(e);
        d.rtt_hint = Duration{units / 50, static_cast<uint32_t>((units % 50) * 20000000u)};
    }
    if (has_qos) {
        uint64_t count;
        if (const char* e = r.array_header(count)) return error(e);
        if (count > kMaxQosEntries) return error("too many qos entries");
        std::vector<double> qos;
        qos.reserve(static_cast<size_t>(count));
        for (uint64_t i = 0; i < count; ++i) {
            double v;
            if (const char* e = r.f64(v)) return error(e);
            qos.push_back(v);
        }
        d.qos = std::move(qos);
    }
    std::span<const uint8_t> payload;
    if (const char* e = r.bin(payload)) return error(e);
    if (r.remaining() != 0) return error("trailing bytes");
    d.payload = vask::common::Bytes::copy_from(payload);
    return d;
}

}  // namespace uxo::audio
