/*
 * Exercises three encoding helpers on hand-built byte buffers. skip_values counts whole top-level
 * values and gives nullopt when any value is malformed or cut short. EnvelopeReader::read_int
 * accepts an integer only within the given bound, and read_uint refuses signed forms.
 * BoundedWriter writes each integer in its shortest form and refuses a write that would pass the
 * end of its fixed buffer. The three tests share no state.
 */
#include "uxo/crypto/utils.h"

#include <gtest/gtest.h>

#include "crypto_test_util.h"

using namespace crypto_test;
using uxo::crypto::BoundedWriter;
using uxo::crypto::EnvelopeReader;
using uxo::crypto::utils::skip_values;

// Each case pairs input bytes with the expected result, where nullopt means the whole input is
// refused. A bad value refuses everything, with no partial count: "marker 0xc1" has a readable
// value before it and still expects nullopt. A nested container counts once however deep it goes,
// and a length that claims more than the remaining bytes is refused.
TEST(SkipValues, CountsCompleteTopLevelValues) {
    struct Case {
        const char* name;
        Buf bytes;
        std::optional<std::uint64_t> count;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, 0},
        {"scalars", bytes({0x01, 0xff, 0xc0, 0xc2, 0xc3, 0xcc, 0x01, 0xd1, 0x00, 0x01}), 7},
        {"floats", bytes({0xca, 0, 0, 0, 0, 0xcb, 0, 0, 0, 0, 0, 0, 0, 0}), 2},
        {"strings and bins", bytes({0xa2, 'h', 'i', 0xd9, 0x01, 'x', 0xc4, 0x00, 0xc5, 0x00, 0x01, 0x07}), 4},
        {"nested containers count once", bytes({0x92, 0x91, 0x01, 0x81, 0xa1, 'k', 0x90, 0x05}), 2},
        {"array 16 and map 16", bytes({0xdc, 0x00, 0x02, 0x01, 0x02, 0xde, 0x00, 0x01, 0x01, 0x02}), 2},
        {"ext forms", bytes({0xd4, 0x01, 0x02, 0xd5, 0x01, 0x02, 0x03, 0xc7, 0x02, 0x05, 0xaa, 0xbb}), 3},
        {"marker 0xc1", bytes({0x01, 0xc1}), std::nullopt},
        {"array missing an element", bytes({0x92, 0x01}), std::nullopt},
        {"map missing a value", bytes({0x81, 0x01}), std::nullopt},
        {"bin cut short", bytes({0xc4, 0x03, 0x01}), std::nullopt},
        {"uint 32 cut short", bytes({0xce, 0x00}), std::nullopt},
        {"length cut short", bytes({0xc5, 0x00}), std::nullopt},
        {"huge array claimed", bytes({0xdd, 0xff, 0xff, 0xff, 0xff, 0x01}), std::nullopt},
        {"huge map claimed", bytes({0xdf, 0xff, 0xff, 0xff, 0xff}), std::nullopt},
        {"str 32 longer than the rest", bytes({0xdb, 0xff, 0xff, 0xff, 0xff, 0x00}), std::nullopt},
    };
    // The case name goes into the failure message, so a failing row can be found in the table.
    for (const auto& c : cases) EXPECT_EQ(skip_values(c.bytes), c.count) << c.name;

    // Deep nesting is walked without recursion.
    Buf deep(100000, 0x91);
    // 100000 one-element array headers plus one element form a single top-level value, so the
    // count is 1.
    deep.push_back(0x01);
    EXPECT_EQ(skip_values(deep), 1u);
    // With the last element removed, the innermost array lacks its element and the input is
    // refused.
    deep.pop_back();
    EXPECT_EQ(skip_values(deep), std::nullopt);
}

TEST(EnvelopeReader, IntegerForms) {
    struct Case {
        Buf bytes;
        std::uint64_t max;
        std::optional<std::uint64_t> value;
    };
    const std::vector<Case> cases = {
        {bytes({0x7f}), 255, 127},
        {bytes({0xcc, 0xff}), 255, 255},
        {bytes({0xcd, 0x01, 0x00}), 255, std::nullopt},
        {bytes({0xd0, 0x7f}), 255, 127},
        {bytes({0xd0, 0x80}), 255, std::nullopt},
        {bytes({0xd3, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}), UINT32_MAX, UINT32_MAX},
        {bytes({0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0}), UINT64_MAX, std::nullopt},
        {bytes({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), UINT64_MAX, UINT64_MAX},
        {bytes({0xe0}), 255, std::nullopt},
        {bytes({0xc3}), 255, std::nullopt},
        {bytes({0xcc}), 255, std::nullopt},
        {{}, 255, std::nullopt},
    };
    // The cases carry no names, so a failure is reported by its index.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EnvelopeReader r(cases[i].bytes);
        std::uint64_t v = 0;
        bool ok = r.read_int(cases[i].max, v);
        // Folds the bool result and the out-parameter into one optional, so each row compares as a
        // whole; v counts only when read_int succeeded.
        EXPECT_EQ(ok ? std::optional<std::uint64_t>(v) : std::nullopt, cases[i].value) << "case " << i;
    }
    // Unsigned reading takes no signed forms.
    const Buf signed_one = bytes({0xd0, 0x01});
    EnvelopeReader r(signed_one);
    std::uint64_t v = 0;
    EXPECT_FALSE(r.read_uint(v));
}

TEST(BoundedWriter, ShortestFormsAndBounds) {
    Buf out(16);
    // The writer gets a 16-byte buffer, so the later writes run into its bound.
    BoundedWriter w(out.data(), out.size());
    // The four values take 1, 2, 3 and 5 bytes in their shortest forms, 11 bytes in all, as the
    // expected bytes show.
    ASSERT_TRUE(w.write_uint(0x7f) && w.write_uint(0x80) && w.write_uint(0x100) && w.write_uint(0x10000));
    EXPECT_EQ(Buf(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(w.pos())),
              bytes({0x7f, 0xcc, 0x80, 0xcd, 0x01, 0x00, 0xce, 0x00, 0x01, 0x00, 0x00}));
    EXPECT_FALSE(w.write_uint(UINT64_MAX));  // 9 bytes do not fit in the 5 left
    // A refused write leaves the position where it was.
    EXPECT_EQ(w.pos(), 11u);
    ASSERT_TRUE(w.write_bin_header(0x100));
    // After the bin header has taken its share of the remaining 5 bytes, the array header no
    // longer fits.
    EXPECT_FALSE(w.write_array_header(0x10000));
}
