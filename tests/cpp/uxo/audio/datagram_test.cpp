/*
 * Tests VoiceDatagram's write and parse against each other and against hand-built bytes. A
 * datagram is a leading session id varint followed by a MessagePack array of kind, media ids,
 * sequence number, time point, flags, an optional time field, an optional qos array and a bin
 * payload. The flags say which optional fields are present, so the array length has to agree with
 * them. The write helper and Raw build the inputs, and parse_error turns a parse result into the
 * text that the refusal table compares against.
 */
#include "uxo/audio/datagram.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "vask/common/msgpack/writer.h"

namespace {

using uxo::audio::Duration;
using uxo::audio::VoiceDatagram;
using Bytes = std::vector<uint8_t>;

// Writes into a 1500-byte buffer and trims it to the reported length. A failed write is recorded
// as a test failure and returns an empty vector, so later checks fail on content instead of
// reading stale buffer bytes.
Bytes write(std::vector<uint16_t> ids, uint32_t seq, uint32_t tp, bool eos, std::optional<Duration> time,
            const std::vector<double>* qos, Bytes payload) {
    Bytes buf(1500);
    auto n = VoiceDatagram::write(buf, ids, seq, tp, eos, time, qos, payload);
    EXPECT_TRUE(n.ok());
    buf.resize(n.ok() ? *n : 0);
    return buf;
}

// Builds a datagram by hand so that the parser sees forms our writer never produces.
struct Raw {
    // Starts with the one-byte session id 0 that the accepted datagrams here carry. Each method
    // appends one MessagePack item, or one raw byte, and returns *this, so a datagram reads as a
    // chain like Raw().arr(6).u(1).
    Bytes b{0x00};
    Raw& arr(size_t n) { vask::common::msgpack::write_array_header(b, n); return *this; }
    Raw& u(uint64_t v) { vask::common::msgpack::write_uint(b, v); return *this; }
    Raw& i(int64_t v) { vask::common::msgpack::write_int(b, v); return *this; }
    Raw& byte(uint8_t v) { b.push_back(v); return *this; }
    Raw& f64(double v) { vask::common::msgpack::write_f64(b, v); return *this; }
    Raw& f32(float v) { vask::common::msgpack::write_f32(b, v); return *this; }
    Raw& bin(Bytes v) { vask::common::msgpack::write_bin(b, v); return *this; }
};

// Maps success to the text <ok>, so an input that is wrongly accepted shows up as a string
// mismatch instead of reaching error() on a good result.
std::string parse_error(const Bytes& b) {
    auto r = VoiceDatagram::parse(b);
    return r.ok() ? std::string("<ok>") : r.error().message;
}

TEST(VoiceDatagram, ExampleBytes) {
    Bytes got = write({5}, 7, 1800, false, std::nullopt, nullptr, {0xAA});
    // Reading the bytes: 0x00 is session id 0 and 0x96 a fixarray of six. Then come kind 1, 0x91
    // for one media id (5), and sequence 7. 0xCD 0x07 0x08 is uint16 1800, followed by flags 0.
    // Last, 0xC4 0x01 0xAA is bin 8 holding one byte.
    Bytes want{0x00, 0x96, 0x01, 0x91, 0x05, 0x07, 0xCD, 0x07, 0x08, 0x00, 0xC4, 0x01, 0xAA};
    EXPECT_EQ(got, want);

    auto d = VoiceDatagram::parse(want);
    ASSERT_TRUE(d.ok()) << d.error().message;
    ASSERT_EQ(d->media_ids.size(), 1u);
    EXPECT_EQ(d->media_ids[0], 5);
    EXPECT_EQ(d->sequence_number, 7u);
    EXPECT_EQ(d->time_point, 1800u);
    EXPECT_FALSE(d->is_end_of_spurt);
    EXPECT_FALSE(d->rtt_hint.has_value());
    EXPECT_FALSE(d->qos.has_value());
    ASSERT_EQ(d->payload.size(), 1u);
    EXPECT_EQ(d->payload[0], 0xAA);
}

TEST(VoiceDatagram, RoundTripWithEveryField) {
    std::vector<double> qos{1.5, 1700000000.123456, -0.0};
    Bytes payload(300, 0x5A);  // bin 16
    // Duration{1, 70000000} is 1.07 s. The time field keeps only whole 20 ms units and drops the
    // rest, so the 10 ms remainder is lost on the way back.
    Bytes b = write({1, 2, 65535, 0}, 0xFFFFFFFFu, 0x80000000u, true, Duration{1, 70000000}, &qos, payload);
    auto d = VoiceDatagram::parse(b);
    ASSERT_TRUE(d.ok()) << d.error().message;
    EXPECT_EQ(std::vector<uint16_t>(d->media_ids.begin(), d->media_ids.end()),
              (std::vector<uint16_t>{1, 2, 65535, 0}));
    EXPECT_EQ(d->sequence_number, 0xFFFFFFFFu);
    EXPECT_EQ(d->time_point, 0x80000000u);
    EXPECT_TRUE(d->is_end_of_spurt);
    ASSERT_TRUE(d->rtt_hint.has_value());
    EXPECT_EQ(*d->rtt_hint, (Duration{1, 60000000}));  // 1070 ms written as 53 units of 20 ms
    ASSERT_TRUE(d->qos.has_value());
    ASSERT_EQ(d->qos->size(), 3u);
    EXPECT_EQ((*d->qos)[1], 1700000000.123456);
    // -0.0 has to keep its sign bit, which checks that qos values survive as 64-bit floats and are
    // not compared as plain numbers.
    EXPECT_TRUE(std::signbit((*d->qos)[2]));
    EXPECT_EQ(Bytes(d->payload.begin(), d->payload.end()), payload);
}

TEST(VoiceDatagram, PayloadBinForms) {
    for (auto [size, marker] : std::vector<std::pair<size_t, uint8_t>>{
             {0, 0xC4}, {255, 0xC4}, {256, 0xC5}, {65535, 0xC5}, {65536, 0xC6}}) {
        Bytes payload(size, 1);
        Bytes buf(size + 64);
        std::vector<uint16_t> ids;
        auto n = VoiceDatagram::write(buf, ids, 0, 0, false, std::nullopt, nullptr, payload);
        ASSERT_TRUE(n.ok());
        // With no media ids, seven one-byte items come before the payload: session id, array
        // header, kind, empty array, sequence, time point and flags. So index 7 is the bin marker:
        // bin 8 up to 255 bytes, bin 16 up to 65535, bin 32 beyond.
        EXPECT_EQ(buf[7], marker) << size;
        buf.resize(*n);
        auto d = VoiceDatagram::parse(buf);
        ASSERT_TRUE(d.ok()) << d.error().message;
        EXPECT_EQ(d->payload.size(), size);
    }
}

TEST(VoiceDatagram, TimeFieldUnits) {
    struct Case {
        Duration time;
        uint8_t units;
    };
    // Units are truncated, not rounded: 59 ms gives 2, 19 ms gives 0 and 39.999999 ms gives 1.
    for (const Case& c : std::vector<Case>{{Duration::from_millis(59), 2},
                                           {Duration::from_millis(19), 0},
                                           {Duration::from_millis(20), 1},
                                           {Duration{0, 39999999}, 1},
                                           {Duration::from_millis(1000), 50}}) {
        Bytes b = write({}, 0, 0, false, c.time, nullptr, {});
        // [0x00, 0x97, kind, ids, seq, tp, flags, time, bin...]
        EXPECT_EQ(b[6], 0x02);
        EXPECT_EQ(b[7], c.units);
    }
    // Time field 3 reads as 60 ms.
    auto d = VoiceDatagram::parse(Raw().arr(7).u(1).arr(0).u(0).u(0).u(2).u(3).bin({}).b);
    ASSERT_TRUE(d.ok()) << d.error().message;
    EXPECT_EQ(*d->rtt_hint, Duration::from_millis(60));
    // The largest 32-bit value.
    d = VoiceDatagram::parse(Raw().arr(7).u(1).arr(0).u(0).u(0).u(2).u(0xFFFFFFFFu).bin({}).b);
    ASSERT_TRUE(d.ok());
    // 0xFFFFFFFF units split into 85899345 whole seconds of 50 units each, plus a remainder of 45
    // units, which is 900000000 ns.
    EXPECT_EQ(d->rtt_hint->secs, 0xFFFFFFFFull / 50);
    EXPECT_EQ(d->rtt_hint->nanos, (0xFFFFFFFFull % 50) * 20000000u);
}

TEST(VoiceDatagram, WriterTooSmallBuffer) {
    std::vector<uint16_t> ids{1};
    Bytes payload(100, 7);
    // 109 is one byte short of the 110 needed. Every shorter size, 0 included, fails with the same
    // MessagePack error text.
    for (size_t size : {0u, 1u, 5u, 12u, 109u}) {
        Bytes buf(size);
        auto n = VoiceDatagram::write(buf, ids, 1, 2, false, std::nullopt, nullptr, payload);
        ASSERT_FALSE(n.ok()) << size;
        EXPECT_EQ(n.error().message, "error while writing multi-byte MessagePack value");
    }
    // Exactly big enough works.
    Bytes exact(110);  // 8 header bytes, bin 8 header, 100 payload bytes
    auto n = VoiceDatagram::write(exact, ids, 1, 2, false, std::nullopt, nullptr, payload);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, exact.size());
}

TEST(VoiceDatagram, WriterDoesNotCheckCounts) {
    // The writer emits five ids and 21 qos entries without complaint. The limits of four ids and
    // twenty qos entries are enforced by parse.
    std::vector<uint16_t> ids{1, 2, 3, 4, 5};
    Bytes buf(100);
    auto n = VoiceDatagram::write(buf, ids, 1, 2, false, std::nullopt, nullptr, Bytes{1});
    ASSERT_TRUE(n.ok());
    buf.resize(*n);
    EXPECT_EQ(parse_error(buf), "too many media ids");

    std::vector<double> qos(21, 1.0);
    Bytes big(400);
    n = VoiceDatagram::write(big, {}, 1, 2, false, std::nullopt, &qos, Bytes{1});
    ASSERT_TRUE(n.ok());
    big.resize(*n);
    EXPECT_EQ(parse_error(big), "too many qos entries");
}

TEST(VoiceDatagram, ParseAccepts) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // The session id's first byte gives its size in the top two bits: 0x40 starts a two-byte form
    // and 0xC0 an eight-byte form. Both cases here hold the value 0.
    std::vector<Case> cases{
        {"two-byte session id", Bytes{0x40, 0x00, 0x96, 0x01, 0x91, 0x05, 0x07, 0xCD, 0x07, 0x08, 0x00, 0xC4, 0x01, 0xAA}},
        {"eight-byte session id", [] {
             Raw r;
             // 0xC0 plus seven zero bytes is an eight-byte session id of 0. The chained calls then
             // append the array after it.
             r.b = {0xC0, 0, 0, 0, 0, 0, 0, 0};
             return r.arr(6).u(1).arr(0).u(0).u(0).u(0).bin({}).b;
         }()},
        {"empty media ids", Raw().arr(6).u(1).arr(0).u(1).u(2).u(0).bin({1}).b},
        {"four media ids", Raw().arr(6).u(1).arr(4).u(1).u(2).u(3).u(65535).u(1).u(2).u(0).bin({1}).b},
        {"unknown flag bit", Raw().arr(6).u(1).arr(0).u(1).u(2).u(8).bin({1}).b},
        {"twenty qos entries", [] {
             Raw r;
             // Twenty qos entries is the most parse accepts; the refusal table shows a 21st is
             // rejected.
             r.arr(7).u(1).arr(0).u(1).u(2).u(4).arr(20);
             for (int i = 0; i < 20; ++i) r.f64(i);
             return r.bin({1}).b;
         }()},
        {"signed integer forms", Raw().arr(6).byte(0xD0).byte(1).arr(0).byte(0xD1).byte(0x01).byte(0x2C)
                                     .byte(0xD3).byte(0).byte(0).byte(0).byte(0).byte(0).byte(0).byte(0).byte(9)
                                     .u(0).bin({}).b},
        {"uint 64 kind", Raw().arr(6).byte(0xCF).byte(0).byte(0).byte(0).byte(0).byte(0).byte(0).byte(0).byte(1)
                             .arr(0).u(0).u(0).u(0xFFFFFFFFFFFFFFF9ull).bin({}).b},
        {"array 16 header", Raw().byte(0xDC).byte(0).byte(6).u(1).arr(0).u(0).u(0).u(0).bin({}).b},
    };
    // All nine forms have to parse. This includes flags 0xFFFFFFFFFFFFFFF9 in the uint 64 case:
    // its bits 2 and 4 are clear, so six fields still match, and its other set bits are accepted.
    for (const Case& c : cases) {
        auto d = VoiceDatagram::parse(c.bytes);
        EXPECT_TRUE(d.ok()) << c.name << ": " << (d.ok() ? "" : d.error().message);
    }
    // cases[6] is the signed-form case. int16 0x01 0x2C gives sequence 300 and int64 9 gives the
    // time point, so non-negative signed encodings are read like unsigned ones.
    auto d = VoiceDatagram::parse(cases[6].bytes);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->sequence_number, 300u);
    EXPECT_EQ(d->time_point, 9u);
}

TEST(VoiceDatagram, ParseRefusals) {
    // These two texts recur for every field: range when an integer does not fit the field's type,
    // type when the MessagePack item has the wrong kind.
    const char* range = "out of range integral type conversion attempted";
    const char* type = "the type decoded isn't match with the expected one";
    struct Case {
        const char* name;
        Bytes bytes;
        std::string error;
    };
    // Cases run through the datagram front to back. 0x41 0x2C is the two-byte varint 300. Sequence
    // and time refuse 2^32 because they hold 32 bits, and media ids refuse 70000 because they hold
    // 16. Flag 2 (time) needs seven fields, and flag 6 (time and qos) is refused with seven. A bin
    // 32 header announcing 0xFFFFFFFF bytes with only one present fails as cut data.
    std::vector<Case> cases{
        {"empty", {}, "unexpected end of buffer"},
        {"cut varint", {0x40}, "unexpected end of buffer"},
        {"cut 8-byte varint", {0xC0, 0, 0}, "unexpected end of buffer"},
        {"session id 1", {0x01, 0x96}, "unexpected session id; 1"},
        {"session id 300", {0x41, 0x2C, 0x96}, "unexpected session id; 300"},
        {"no array", {0x00}, "failed to read MessagePack marker"},
        {"not an array", {0x00, 0x01}, type},
        {"cut array 16", {0x00, 0xDC, 0x00}, "failed to read MessagePack data"},
        {"five elements", Raw().arr(5).u(1).arr(0).u(0).u(0).u(0).b, "datagram contains too few fields"},
        {"kind 2", Raw().arr(6).u(2).arr(0).u(0).u(0).u(0).bin({}).b, "unknown kind"},
        {"kind -1", Raw().arr(6).i(-1).arr(0).u(0).u(0).u(0).bin({}).b, range},
        {"kind 256", Raw().arr(6).u(256).arr(0).u(0).u(0).u(0).bin({}).b, range},
        {"kind float", Raw().arr(6).f64(1).arr(0).u(0).u(0).u(0).bin({}).b, type},
        {"kind missing", Raw().arr(6).b, "failed to read MessagePack marker"},
        {"kind cut", Raw().arr(6).byte(0xCD).byte(0).b, "failed to read MessagePack data"},
        {"ids not array", Raw().arr(6).u(1).u(3).u(0).u(0).u(0).bin({}).b, type},
        {"five media ids", Raw().arr(6).u(1).arr(5).u(1).u(2).u(3).u(4).u(5).u(0).u(0).u(0).bin({}).b,
         "too many media ids"},
        {"media id 70000", Raw().arr(6).u(1).arr(1).u(70000).u(0).u(0).u(0).bin({}).b, range},
        {"media id negative", Raw().arr(6).u(1).arr(1).i(-5).u(0).u(0).u(0).bin({}).b, range},
        {"sequence 2^32", Raw().arr(6).u(1).arr(0).u(0x100000000ull).u(0).u(0).bin({}).b, range},
        {"time point -200", Raw().arr(6).u(1).arr(0).u(0).i(-200).u(0).bin({}).b, range},
        {"flags negative", Raw().arr(6).u(1).arr(0).u(0).u(0).i(-1).bin({}).b, range},
        {"flags 2 with 6", Raw().arr(6).u(1).arr(0).u(0).u(0).u(2).bin({}).b, "invalid datagram length"},
        {"flags 0 with 7", Raw().arr(7).u(1).arr(0).u(0).u(0).u(0).u(1).bin({}).b, "invalid datagram length"},
        {"flags 6 with 7", Raw().arr(7).u(1).arr(0).u(0).u(0).u(6).u(1).bin({}).b, "invalid datagram length"},
        {"time 2^32", Raw().arr(7).u(1).arr(0).u(0).u(0).u(2).u(0x100000000ull).bin({}).b, range},
        {"qos 21", [] {
             Raw r;
             r.arr(7).u(1).arr(0).u(1).u(2).u(4).arr(21);
             for (int i = 0; i < 21; ++i) r.f64(i);
             return r.bin({1}).b;
         }(), "too many qos entries"},
        {"qos float 32", Raw().arr(7).u(1).arr(0).u(0).u(0).u(4).arr(1).f32(1.0f).bin({}).b, type},
        {"qos integer", Raw().arr(7).u(1).arr(0).u(0).u(0).u(4).arr(1).u(1).bin({}).b, type},
        {"qos cut", Raw().arr(7).u(1).arr(0).u(0).u(0).u(4).arr(1).byte(0xCB).byte(0).b,
         "failed to read MessagePack data"},
        {"payload str", Raw().arr(6).u(1).arr(0).u(0).u(0).u(0).byte(0xA1).byte('x').b, type},
        {"payload missing", Raw().arr(6).u(1).arr(0).u(0).u(0).u(0).b, "failed to read MessagePack marker"},
        {"payload cut", Raw().arr(6).u(1).arr(0).u(0).u(0).u(0).byte(0xC4).byte(3).byte(1).b,
         "failed to read MessagePack data"},
        {"payload huge", Raw().arr(6).u(1).arr(0).u(0).u(0).u(0).byte(0xC6).byte(0xFF).byte(0xFF).byte(0xFF)
                              .byte(0xFF).byte(1).b, "failed to read MessagePack data"},
        {"trailing byte", Raw().arr(6).u(1).arr(0).u(0).u(0).u(0).bin({1}).byte(0).b, "trailing bytes"},
    };
    // Each mismatch is reported with its case name, so a failing row can be found in the output.
    for (const Case& c : cases) EXPECT_EQ(parse_error(c.bytes), c.error) << c.name;
}

}  // namespace
