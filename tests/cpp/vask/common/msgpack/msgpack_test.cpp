// The MessagePack codec's core: the typed reads and their faults, the skipping rules (unchecked, checked, with a
// nesting budget, resumed), and the fixed-buffer writer against the growable one.
#include "vask/common/msgpack/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "vask/common/msgpack/skip.h"
#include "vask/common/msgpack/writer.h"

namespace vask::common::msgpack {
namespace {

using Buf = std::vector<std::uint8_t>;

// Truncates each int to its low 8 bits, so marker tables can be written as plain hex literals.
Buf bytes(std::initializer_list<int> v) {
    Buf out;
    for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

// read_uint also accepts the signed forms when the value is non-negative and at most max. For
// example, d0 7f gives 127, but d0 80 is -128 and 0xe0 is a negative fixint, so both give
// OutOfRange. A boolean or a reserved marker gives WrongType, not Reserved.
TEST(MsgpackReader, UnsignedReadsTakeEveryIntegerFormWithinRange) {
    struct Case {
        Buf bytes;
        std::uint64_t max;
        std::optional<std::uint64_t> value;
        // Defaults to OutOfRange, the fault most of the failing cases expect.
        Fault fault = Fault::OutOfRange;
    };
    const std::vector<Case> cases = {
        {bytes({0x7f}), 255, 127},
        {bytes({0x7f}), 100, std::nullopt},
        {bytes({0xcc, 0xff}), 255, 255},
        {bytes({0xcd, 0x01, 0x00}), 255, std::nullopt},
        {bytes({0xd0, 0x7f}), 255, 127},
        {bytes({0xd0, 0x80}), 255, std::nullopt},
        {bytes({0xd1, 0x01, 0x2c}), 0xFFFF, 300},
        {bytes({0xd3, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}), UINT32_MAX, UINT32_MAX},
        {bytes({0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0}), UINT64_MAX, std::nullopt},
        {bytes({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), UINT64_MAX, UINT64_MAX},
        {bytes({0xe0}), 255, std::nullopt},
        {bytes({0xc3}), 255, std::nullopt, Fault::WrongType},
        {bytes({0xc1}), 255, std::nullopt, Fault::WrongType},
        {bytes({0xcc}), 255, std::nullopt, Fault::EndOfField},
        {{}, 255, std::nullopt, Fault::EndOfMarker},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Reader r(cases[i].bytes);
        std::uint64_t v = 0;
        const bool ok = r.read_uint(cases[i].max, v);
        // Success and failure are folded into one optional, so a case that expects nullopt fails
        // if the read unexpectedly succeeded.
        EXPECT_EQ(ok ? std::optional<std::uint64_t>(v) : std::nullopt, cases[i].value) << "case " << i;
        if (ok) {
            // A successful read must also consume the whole encoding, payload bytes included.
            EXPECT_TRUE(r.at_end()) << "case " << i;
        } else {
            EXPECT_EQ(r.fault(), cases[i].fault) << "case " << i;
        }
    }
}

// Each family fills its own Token field, and containers put their element count in u. For example,
// cf 00 00 00 01 00 00 00 00 is 2^32, and d1 ff 38 is the 16-bit value -200.
TEST(MsgpackReader, TokensOfEveryFamily) {
    struct Case {
        Buf bytes;
        Family family;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0;
        std::size_t payload = 0;
    };
    const std::vector<Case> cases = {
        {bytes({0x05}), Family::UInt, 5},
        {bytes({0xcf, 0, 0, 0, 1, 0, 0, 0, 0}), Family::UInt, 4294967296ull},
        {bytes({0xff}), Family::Int, 0, -1},
        {bytes({0xd1, 0xff, 0x38}), Family::Int, 0, -200},
        {bytes({0xd2, 0x80, 0, 0, 0}), Family::Int, 0, INT32_MIN},
        {bytes({0xca, 0x3f, 0xc0, 0, 0}), Family::F32, 0, 0, 1.5},
        {bytes({0xcb, 0x40, 0x04, 0, 0, 0, 0, 0, 0}), Family::F64, 0, 0, 2.5},
        {bytes({0xc0}), Family::Nil},
        {bytes({0xa2, 'h', 'i'}), Family::Str, 0, 0, 0, 2},
        {bytes({0xc5, 0x00, 0x01, 0x07}), Family::Bin, 0, 0, 0, 1},
        {bytes({0xd4, 0x05, 0xaa}), Family::Ext, 0, 0, 0, 1},
        {bytes({0xc7, 0x02, 0x05, 0xaa, 0xbb}), Family::Ext, 0, 0, 0, 2},
        {bytes({0xdc, 0x00, 0x03}), Family::Array, 3},
        {bytes({0x82}), Family::Map, 2},
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        Reader r(c.bytes);
        Token t;
        ASSERT_TRUE(r.read_token(t)) << "case " << k;
        EXPECT_EQ(t.family, c.family) << "case " << k;
        EXPECT_EQ(t.u, c.u) << "case " << k;
        EXPECT_EQ(t.i, c.i) << "case " << k;
        EXPECT_EQ(t.f, c.f) << "case " << k;
        EXPECT_EQ(t.bytes.size(), c.payload) << "case " << k;
        EXPECT_TRUE(r.at_end()) << "case " << k;  // containers: only the header is read
    }
    // The extension type byte is signed: fe is read as -2.
    Token ext;
    const Buf negative_type = bytes({0xd4, 0xfe, 0xaa});
    Reader r(negative_type);
    ASSERT_TRUE(r.read_token(ext));
    EXPECT_EQ(ext.ext_type, -2);
}

// The fault names the part that was missing. No marker byte gives EndOfMarker. A fixed-size field
// after the marker (number, length or extension type) cut short gives EndOfField. An announced
// payload longer than what remains gives EndOfPayload, as in d5 01 aa, where only one of the two
// bytes is present.
TEST(MsgpackReader, FaultsTellWhereTheDataEnded) {
    const std::vector<std::pair<Buf, Fault>> cases = {
        {{}, Fault::EndOfMarker},
        {bytes({0xc1}), Fault::Reserved},
        {bytes({0xcd, 0x01}), Fault::EndOfField},   // a number cut off
        {bytes({0xd9}), Fault::EndOfField},         // a length cut off
        {bytes({0xd4}), Fault::EndOfField},         // an extension's type missing
        {bytes({0xa5, 'a', 'b'}), Fault::EndOfPayload},
        {bytes({0xc4, 0x02, 0x01}), Fault::EndOfPayload},
        {bytes({0xd5, 0x01, 0xaa}), Fault::EndOfPayload},
    };
    for (const auto& [input, fault] : cases) {
        Reader r(input);
        Token t;
        EXPECT_FALSE(r.read_token(t));
        EXPECT_EQ(r.fault(), fault);
    }
    // The errors made from faults carry the texts the decoders show.
    EXPECT_EQ(RpcDecodeError::from(Fault::EndOfMarker, 0).text,
              "IO error while reading marker: failed to fill whole buffer");
    // The marker is rendered by name with its count, so 0x93 shows as FixArray(3).
    EXPECT_EQ(RpcDecodeError::from(Fault::WrongType, 0x93).text, "wrong msgpack marker FixArray(3)");
    EXPECT_EQ(RpcDecodeError::from(Fault::Reserved, 0xc1).text, "wrong msgpack marker Reserved");
    // With ReservedAs::InvalidData, a reserved marker is reported as a data IO error instead of a
    // wrong marker.
    EXPECT_EQ(RpcDecodeError::from(Fault::Reserved, 0xc1, ReservedAs::InvalidData).text,
              "IO error while reading data: invalid data");
}

// A WrongType failure leaves the marker unread: after read_map_header refuses 0x92,
// read_array_header takes the same byte. read_bin refuses the string that read_str_or_bin then
// accepts, and a read at the end reports EndOfMarker.
TEST(MsgpackReader, TypedReadsRefuseOtherFamilies) {
    Buf data = bytes({0x92, 0xa1, 'x', 0xc4, 0x01, 0x07, 0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0, 0xc3, 0xc0});
    Reader r(data);
    std::uint64_t n;
    std::span<const std::uint8_t> b;
    double f;
    bool flag;
    EXPECT_FALSE(r.read_map_header(n));
    EXPECT_EQ(r.fault(), Fault::WrongType);
    EXPECT_EQ(r.fault_marker(), 0x92);
    ASSERT_TRUE(r.read_array_header(n));
    EXPECT_EQ(n, 2u);
    EXPECT_FALSE(r.read_bin(b));
    bool is_str = false;
    ASSERT_TRUE(r.read_str_or_bin(b, is_str));
    EXPECT_TRUE(is_str);
    ASSERT_TRUE(r.read_bin(b));
    EXPECT_EQ(b.size(), 1u);
    ASSERT_TRUE(r.read_f64(f));
    EXPECT_EQ(f, 1.0);
    ASSERT_TRUE(r.read_bool(flag));
    EXPECT_TRUE(flag);
    EXPECT_TRUE(r.read_nil());
    EXPECT_FALSE(r.read_nil());
    EXPECT_EQ(r.fault(), Fault::EndOfMarker);
}

// The three rule sets on the same inputs.
TEST(MsgpackSkip, RulesDifferOnlyWhereTheyShould) {
    // unchecked holds the position the unchecked scan ends at, and unchecked_fault holds its
    // fault. When checked_fault is empty, the checked skip is expected to return the same fault as
    // the unchecked one.
    struct Case {
        const char* name;
        Buf bytes;
        std::optional<std::uint64_t> unchecked;  // position reached, or a fault
        std::optional<Fault> unchecked_fault;
        std::optional<Fault> checked_fault;      // none: ends where the unchecked skip ends
    };
    // The unchecked scan faults only when it needs a byte to go on: a marker or a length. It steps
    // over numbers and payloads without checking that they are present. In the first case, a5
    // announces 5 bytes at position 4, so the scan ends at 10 in a 6-byte buffer, while the
    // checked skip reports EndOfPayload.
    const std::vector<Case> cases = {
        {"notification, params text cut off", bytes({0x93, 0x02, 0xa1, 0x78, 0xa5, 0x48}), 10, {}, Fault::EndOfPayload},
        {"number cut off", bytes({0x91, 0xcd, 0x01}), 4, {}, Fault::EndOfField},
        {"length cut off", bytes({0xdc, 0x00}), {}, Fault::EndOfField, Fault::EndOfField},
        {"element missing", bytes({0x92, 0x01}), {}, Fault::EndOfMarker, Fault::EndOfMarker},
        {"reserved marker", bytes({0x92, 0xc1, 0x00}), {}, Fault::Reserved, Fault::Reserved},
        {"extensions", bytes({0x93, 0xc8, 0x00, 0x02, 0x01, 0xaa, 0xbb, 0xd4, 0x01, 0xaa, 0xc0}), 11, {}, {}},
        {"map of maps", bytes({0x81, 0x80, 0x81, 0xa0, 0x90}), 5, {}, {}},
    };
    for (const auto& c : cases) {
        Unchecked unchecked;
        Scan scan;
        // The unchecked scan returns an optional fault and leaves its end position in
        // scan.position.
        auto fault = skip_values(c.bytes, scan, unchecked);
        EXPECT_EQ(fault, c.unchecked_fault) << c.name;
        if (!fault) {
            EXPECT_EQ(scan.position, c.unchecked) << c.name;
        }

        Checked checked;
        std::uint64_t position = 0;
        EXPECT_EQ(skip_value(c.bytes, position, checked), c.checked_fault ? c.checked_fault : c.unchecked_fault)
            << c.name;
    }
}

// Each open container takes one unit of the budget, and so does the extension. With 4 units, the
// three arrays plus the extension use everything up, and the skip refuses. With 5 units it passes
// and depth_left is back at 5 afterwards.
TEST(MsgpackSkip, NestingBudgetCountsOpenContainers) {
    // Three arrays one inside the other, and an extension inside the innermost.
    const Buf deep = bytes({0x91, 0x91, 0x91, 0xd4, 0x01, 0xaa});
    for (std::size_t budget : {std::size_t{4}, std::size_t{5}}) {
        std::size_t depth_left = budget;
        CheckedNesting rules{depth_left};
        std::uint64_t position = 0;
        auto fault = skip_value(deep, position, rules);
        if (budget == 4) {
            EXPECT_EQ(fault, Fault::DepthLimit);  // the extension would leave the budget at 0
        } else {
            EXPECT_EQ(fault, std::nullopt);
            EXPECT_EQ(position, deep.size());
            EXPECT_EQ(depth_left, budget);  // every level given back
        }
    }
    // Deep nesting is walked without recursion.
    Buf very_deep(100000, 0x91);
    very_deep.push_back(0x01);
    Checked checked;
    std::uint64_t position = 0;
    EXPECT_EQ(skip_value(very_deep, position, checked), std::nullopt);
}

// The same Scan is passed a prefix one byte longer each time and resumes from its saved position.
// With 9 bytes the a2 marker is present, and because the unchecked scan does not wait for payload
// bytes, it finishes there. Every shorter prefix lacks a marker or a length.
TEST(MsgpackSkip, AnUncheckedScanResumesWhereTheDataEnded) {
    // [1, 9, nil, [300, "ab"]] arriving a byte at a time: the scan never looks at a byte twice.
    const Buf frame = bytes({0x94, 0x01, 0x09, 0xc0, 0x92, 0xcd, 0x01, 0x2c, 0xa2, 'a', 'b'});
    Scan scan;
    Unchecked rules;
    std::uint64_t heads = 0;
    for (std::size_t have = 1; have <= frame.size(); ++have) {
        // heads counts the markers examined across all calls, so a re-read marker would push it
        // above 7.
        auto fault = skip_values(std::span(frame).first(have), scan, rules, &heads);
        if (have < 9) {
            EXPECT_TRUE(fault == Fault::EndOfMarker || fault == Fault::EndOfField) << have;
        } else {
            EXPECT_EQ(fault, std::nullopt) << have;
        }
    }
    EXPECT_EQ(scan.pending, 0u);
    EXPECT_EQ(scan.position, frame.size());
    EXPECT_EQ(heads, 7u);  // the markers 94 01 09 c0 92 cd a2, each looked at once
}

// Each value sits just past a MessagePack size-class boundary: 0x80 needs uint8, -33 falls below
// the negative fixint, a 40-byte string needs str8, and 16 elements need array16. A fixed buffer
// sized exactly to the growable output must come out ok, full and byte-identical.
TEST(MsgpackWriter, FixedBufferWritesWhatTheGrowableOneWrites) {
    auto write_all = [](auto& out) {
        write_uint(out, 0x7f);
        write_uint(out, 0x80);
        write_uint(out, 0x10000);
        write_uint(out, 0x100000000ull);
        write_int(out, -33);
        write_int(out, -40000);
        write_f32(out, 1.5f);
        write_f64(out, -0.0);
        write_nil(out);
        write_bool(out, true);
        write_str(out, std::string(40, 's'));
        write_bin(out, Buf(300, 0xbb));
        write_array_header(out, 16);
        write_map_header(out, 70000);
    };
    BytesMut growable;
    write_all(growable);
    Buf fixed(growable.size());
    FixedWriter w(fixed);
    write_all(w);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w.position(), growable.size());
    EXPECT_EQ(fixed, growable);
}

// The first four values take 1 + 2 + 3 + 5 = 11 bytes, which leaves 5 of the 16.
TEST(MsgpackWriter, FixedBufferRefusesWhatDoesNotFitAndEverythingAfter) {
    Buf out(16);
    FixedWriter w(out);
    write_uint(w, 0x7f);
    write_uint(w, 0x80);
    write_uint(w, 0x100);
    write_uint(w, 0x10000);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(Buf(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(w.position())),
              bytes({0x7f, 0xcc, 0x80, 0xcd, 0x01, 0x00, 0xce, 0x00, 0x01, 0x00, 0x00}));
    write_uint(w, UINT64_MAX);  // 9 bytes do not fit in the 5 left: nothing of it is written
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(w.position(), 11u);
    // The 3-byte bin header would fit, but once the writer has failed, every later write is a
    // no-op and reserve returns nullptr.
    write_bin_header(w, 0x100);  // would fit, but the writer has failed
    EXPECT_EQ(w.position(), 11u);
    EXPECT_EQ(w.reserve(1), nullptr);
}

}  // namespace
}  // namespace vask::common::msgpack
