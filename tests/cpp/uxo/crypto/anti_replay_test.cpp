/*
 * Tests ReplayWindow, which accepts each counter at most once: check returns whether a counter is
 * new and records it, and base reports the lowest counter still acceptable. With 32 slots,
 * counters from base to base + 31 pass in any order, and a higher counter slides base up to 31
 * below it. With 0 slots, only counters above every earlier one pass. A table traces counter
 * sequences to their verdicts and final base, and two further tests check that refusals leave no
 * trace and that the top 32-bit counter never wraps the window.
 */
#include "uxo/crypto/anti_replay.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using uxo::crypto::ReplayWindow;

namespace {

struct Step {
    std::uint32_t counter;
    bool accepted;
};

struct Case {
    std::string name;
    std::uint32_t slots;
    std::vector<Step> steps;
    std::uint64_t base_after;
};

// c is 64-bit so the loop ends even when to is UINT32_MAX. A 32-bit c would wrap to 0 there and
// never exceed to.
std::vector<Step> accept_range(std::uint32_t from, std::uint32_t to) {
    std::vector<Step> steps;
    for (std::uint64_t c = from; c <= to; ++c) steps.push_back({static_cast<std::uint32_t>(c), true});
    return steps;
}

std::vector<Step> concat(std::vector<std::vector<Step>> parts) {
    std::vector<Step> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// After this counter is accepted, base reaches 2^32, which is why base_after is 64-bit.
constexpr std::uint32_t kTop = UINT32_MAX;

}  // namespace

TEST(ReplayWindow, Table) {
    // In "duplicate then slide", 40 moves base to 40 - 31 = 9, so 5 is refused and accepting 9
    // lifts base to 10. In "first counter far ahead resets", 100 sets base to 69; filling 69 to 99
    // marks everything through 100 as seen, so base jumps to 101. Counter 0 is refused in both
    // modes, leaving base at 1.
    const std::vector<Case> cases = {
        {"in order", 32, {{1, true}, {2, true}, {3, true}}, 4},
        {"duplicate then slide", 32, {{1, true}, {2, true}, {3, true}, {2, false}, {40, true}, {5, false}, {9, true},
                                      {9, false}}, 9 + 1},
        {"out of order within 32", 32, {{5, true}, {3, true}, {1, true}, {2, true}, {4, true}, {3, false}}, 6},
        {"gap then fill", 32, {{1, true}, {32, true}, {2, true}, {32, false}}, 3},
        {"newest slot just inside", 32, {{1, true}, {33, true}, {2, true}, {34, true}}, 3},
        {"first counter far ahead resets", 32,
         concat({{{100, true}, {100, false}}, accept_range(69, 99), {{68, false}}}), 101},
        {"a full window's slide", 32, {{1, true}, {65, true}, {33, false}, {34, true}, {1, false}}, 35},
        {"far jump opens a new window", 32, {{1, true}, {66, true}, {34, false}, {35, true}, {1, false}}, 36},
        {"slide drops counters that never came", 32, {{1, true}, {3, true}, {40, true}, {2, false}, {8, false},
                                                       {9, true}}, 10},
        {"counter 0 on a datagram window", 32, {{0, false}}, 1},
        {"counter 0 on a message window", 0, {{0, false}}, 1},
        {"message window strictly increasing", 0, {{5, true}, {5, false}, {4, false}, {6, true}, {1000, true},
                                                   {999, false}}, 1001},
        {"message window with gaps", 0, {{1, true}, {3, true}, {2, false}, {4, true}}, 5},
        {"top counter on a message window", 0, {{kTop, true}, {kTop, false}, {0, false}, {1, false}},
         std::uint64_t{1} << 32},
        {"top counter first on a datagram window", 32,
         concat({{{kTop, true}, {kTop, false}}, accept_range(kTop - 31, kTop - 1), {{kTop - 32, false}, {5, false}}}),
         std::uint64_t{1} << 32},
        {"near the top, sliding past it", 32, {{kTop - 40, true}, {kTop, true}, {kTop - 40, false},
                                                {kTop - 31, true}, {kTop - 32, false}}, kTop - 30},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh window. The base check covers the recorded state, not just
        // the verdicts.
        ReplayWindow w(c.slots);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(w.check(c.steps[i].counter), c.steps[i].accepted)
                << c.name << ": step " << i << " counter " << c.steps[i].counter;
        }
        EXPECT_EQ(w.base(), c.base_after) << c.name;
    }
}

// A refused counter must leave the window exactly as it was: the same later outcomes follow.
TEST(ReplayWindow, RefusalChangesNothing) {
    // a and b accept the same four counters, and only a is then given two refused ones. After
    // that, both must answer 1 to 119 identically, including the slides that counters above 34
    // cause.
    ReplayWindow a(32), b(32);
    for (std::uint32_t c : {1u, 2u, 5u, 7u}) {
        ASSERT_TRUE(a.check(c));
        ASSERT_TRUE(b.check(c));
    }
    EXPECT_FALSE(a.check(5));
    EXPECT_FALSE(a.check(1));
    EXPECT_EQ(a.base(), b.base());
    for (std::uint32_t c = 1; c < 120; ++c) EXPECT_EQ(a.check(c), b.check(c)) << c;
}

// Accepting the top counter must never reopen the window to counters already seen or left behind.
TEST(ReplayWindow, TopCounterNeverReopens) {
    for (std::uint32_t slots : {0u, 32u}) {
        ReplayWindow w(slots);
        ASSERT_TRUE(w.check(10));
        // After kTop, base is 2^32 in both modes, so every 32-bit counter, whether small or just
        // below the top, must be refused.
        ASSERT_TRUE(w.check(kTop));
        for (std::uint32_t c : {0u, 1u, 10u, 11u, 1000u, kTop - 100}) EXPECT_FALSE(w.check(c)) << slots << " " << c;
    }
}
