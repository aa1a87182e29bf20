// The reconnect back-off of a room and the rule that decides whether a failed connect is tried again.
#include <gtest/gtest.h>

#include "vask/client_lib/room/reconnect_delay.h"
#include "vask/client_lib/room/task.h"

namespace {

using namespace std::chrono_literals;
using vask::client_lib::ConnectFailure;
using vask::client_lib::room::reconnect_delay;
using vask::client_lib::room::should_retry;

TEST(RoomBackoff, DelayIsTheSumOfEarlierEntriesPlusJitterOfTheCurrentOne) {
    struct Case {
        std::uint64_t attempts;
        std::chrono::nanoseconds base;
        std::chrono::nanoseconds entry;
    };
    const Case cases[] = {
        {0, 0ms, 0ms},     {1, 0ms, 100ms},      {2, 100ms, 250ms},   {3, 350ms, 250ms},
        {4, 600ms, 500ms}, {5, 1100ms, 1000ms},  {6, 2100ms, 2000ms}, {7, 4100ms, 2000ms},
        {8, 6100ms, 2000ms}, {10, 10100ms, 2000ms},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reconnect_delay(c.attempts, 0.0f), c.base) << c.attempts;
        // The jitter is computed in 32-bit floating point: within a few nanoseconds of the exact half.
        const auto half = reconnect_delay(c.attempts, 0.5f) - c.base;
        EXPECT_LE(std::chrono::abs(half - c.entry / 2), 100ns) << c.attempts;
        const auto random = reconnect_delay(c.attempts);
        EXPECT_GE(random, c.base);
        EXPECT_LE(random, c.base + c.entry);
    }
    // An absurd attempt count neither overflows nor wraps.
    EXPECT_GT(reconnect_delay(UINT64_MAX, 0.0f), 24h * 365 * 200);
}

TEST(RoomBackoff, RetryRule) {
    struct Case {
        std::uint64_t attempts;
        std::uint64_t rejections;
        bool first_loop;
        bool retry;
    };
    const Case cases[] = {
        // The first loop: at most three attempts, none after a rejection.
        {1, 0, true, true},
        {2, 0, true, true},
        {3, 0, true, false},
        {1, 1, true, false},
        // Later loops: no limit on attempts, until the third rejection.
        {3, 0, false, true},
        {1000, 0, false, true},
        {5, 2, false, true},
        {5, 3, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(should_retry(ConnectFailure{"x", c.attempts, c.rejections}, c.first_loop), c.retry)
            << c.attempts << " attempts, " << c.rejections << " rejections, first loop " << c.first_loop;
    }
}

}  // namespace
