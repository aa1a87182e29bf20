#include "uxo/crypto/utils.h"

#include <gtest/gtest.h>

#include "tests/cpp/support/crypto_test_util.h"

using namespace crypto_test;
using uxo::crypto::utils::skip_values;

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
    for (const auto& c : cases) EXPECT_EQ(skip_values(c.bytes), c.count) << c.name;

    // Deep nesting is walked without recursion.
    Buf deep(100000, 0x91);
    deep.push_back(0x01);
    EXPECT_EQ(skip_values(deep), 1u);
    deep.pop_back();
    EXPECT_EQ(skip_values(deep), std::nullopt);
}
