// Tests of UTC times: the text form that logs show and adding or subtracting std::chrono durations, with the
// range limits the token and credential times rely on.
#include "vask/common/auth/utc_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

namespace vask::common::auth {
namespace {

using namespace std::chrono_literals;

TEST(UtcTime, TextFormShowsDateTimeAndTheShortestExactFraction) {
    struct Case {
        UtcTime t;
        const char* text;
    };
    const Case cases[] = {
        {{0, 0}, "1970-01-01 00:00:00 UTC"},
        {{1'700'000'000, 0}, "2023-11-14 22:13:20 UTC"},
        {{951'782'400, 0}, "2000-02-29 00:00:00 UTC"},  // leap day of a year divisible by 400
        {{4'107'542'400, 0}, "2100-03-01 00:00:00 UTC"},  // 2100 is no leap year: February has 28 days
        {{-1, 0}, "1969-12-31 23:59:59 UTC"},
        {{-1, 500'000'000}, "1969-12-31 23:59:59.500 UTC"},
        {{0, 250'000'000}, "1970-01-01 00:00:00.250 UTC"},
        {{0, 100'000}, "1970-01-01 00:00:00.000100 UTC"},
        {{0, 123'456'000}, "1970-01-01 00:00:00.123456 UTC"},
        {{0, 1}, "1970-01-01 00:00:00.000000001 UTC"},
        {{0, 999'999'999}, "1970-01-01 00:00:00.999999999 UTC"},
        {{-62'135'596'800, 0}, "0001-01-01 00:00:00 UTC"},  // the year keeps four digits
        {{-62'167'219'200, 0}, "0000-01-01 00:00:00 UTC"},
        {{-62'198'755'200, 0}, "-0001-01-01 00:00:00 UTC"},
        {{253'402'300'799, 0}, "9999-12-31 23:59:59 UTC"},
        {{253'402'300'800, 0}, "10000-01-01 00:00:00 UTC"},
        {UtcTime::latest(), "262142-12-31 23:59:59.999999999 UTC"},
        {UtcTime::earliest(), "-262144-01-01 00:00:00 UTC"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.t.to_string(), c.text) << c.t.secs << "s " << c.t.nanos << "ns";
}

TEST(UtcTime, AddsAndSubtractsChronoDurations) {
    const UtcTime t{100, 900'000'000};
    EXPECT_EQ(t + 200ms, (UtcTime{101, 100'000'000}));
    EXPECT_EQ(t - 1s, (UtcTime{99, 900'000'000}));
    EXPECT_EQ(t + 1min, (UtcTime{160, 900'000'000}));
    EXPECT_EQ(t - 1h, (UtcTime{-3'500, 900'000'000}));
    EXPECT_EQ(t + (-1ns), (UtcTime{100, 899'999'999}));
    EXPECT_EQ(t - 950ms, (UtcTime{99, 950'000'000}));
    EXPECT_EQ(UtcTime{} - 1ns, (UtcTime{-1, 999'999'999}));
    EXPECT_EQ((t + 1500ms) - t, SignedDuration::normalised(1, 500'000'000));
    EXPECT_EQ((t - 1500ms) - t, SignedDuration::normalised(-1, -500'000'000));
}

TEST(UtcTime, ArithmeticClampsToTheRepresentableRange) {
    // The renewal times of a token: exp - 60 s and now + 5 s, also for the extreme times.
    EXPECT_EQ(UtcTime::latest() + 5s, UtcTime::latest());
    EXPECT_EQ(UtcTime::latest() + 1ns, UtcTime::latest());
    EXPECT_EQ((UtcTime::latest() - 60s).to_string(), "262142-12-31 23:58:59.999999999 UTC");
    EXPECT_EQ(UtcTime::earliest() - 60s, UtcTime::earliest());
    EXPECT_EQ(UtcTime::earliest() - 1ns, UtcTime::earliest());
    EXPECT_EQ(UtcTime::earliest() + 60s, (UtcTime{UtcTime::kMinSecs + 60, 0}));
    // The extreme durations stay defined.
    const auto max = std::chrono::nanoseconds::max();
    const auto min = std::chrono::nanoseconds::min();
    EXPECT_EQ(UtcTime{} + max, (UtcTime{9'223'372'036, 854'775'807}));
    EXPECT_EQ(UtcTime{} - min, (UtcTime{9'223'372'036, 854'775'808}));
    EXPECT_EQ(UtcTime::latest() - min, UtcTime::latest());
    EXPECT_EQ(UtcTime::earliest() + min, UtcTime::earliest());
}

}  // namespace
}  // namespace vask::common::auth
