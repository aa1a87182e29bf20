/*
 * Implements the arithmetic and text forms declared for SignedDuration and UtcTime.
 * SignedDuration::normalised is the shared step that turns any (seconds, nanoseconds) pair into
 * the canonical form with nanoseconds in 0..999'999'999; now(), time differences and the clamped
 * additions all pass through it. UtcTime::to_string splits seconds into days and time of day, then
 * converts days to a calendar date with civil_from_days.
 */
#include "vask/common/auth/utc_time.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace vask::common::auth {

SignedDuration SignedDuration::normalised(std::int64_t secs, std::int64_t nanos) {
    // Integer division truncates toward zero, so a negative nanosecond count leaves a negative
    // remainder that the next step borrows from seconds: (0, -3'500'000'000) becomes (-3,
    // -500'000'000), then (-4, 500'000'000).
    secs += nanos / 1'000'000'000;
    nanos %= 1'000'000'000;
    if (nanos < 0) {
        nanos += 1'000'000'000;
        secs -= 1;
    }
    return {secs, static_cast<std::int32_t>(nanos)};
}

std::string SignedDuration::to_iso8601() const {
    if (is_zero()) return "P0D";
    // Absolute value as (whole seconds, nanoseconds); secs is far from INT64_MIN for any time difference, and
    // the unsigned arithmetic keeps even that case defined.
    std::uint64_t abs_secs;
    std::int32_t abs_nanos;
    std::string out;
    if (secs < 0) {
        out = "-";
        if (nanos == 0) {
            abs_secs = 0 - static_cast<std::uint64_t>(secs);
            abs_nanos = 0;
        } else {
            // A negative value with a fraction is stored one second lower, so the magnitude gives
            // back that second: {-4, 500000000} yields 3 and 500000000, printed as "-PT3.5S".
            abs_secs = 0 - static_cast<std::uint64_t>(secs) - 1;
            abs_nanos = 1'000'000'000 - nanos;
        }
    } else {
        abs_secs = static_cast<std::uint64_t>(secs);
        abs_nanos = nanos;
    }
    out += "PT" + std::to_string(abs_secs);
    if (abs_nanos > 0) {
        std::string frac = std::to_string(abs_nanos);
        // Left-pads to nine digits so the digits keep their place value (5 ns becomes
        // "000000005"), then trailing zeros are trimmed (250000000 becomes "25").
        frac.insert(0, 9 - frac.size(), '0');
        while (frac.back() == '0') frac.pop_back();
        out += "." + frac;
    }
    out += "S";
    return out;
}

UtcTime UtcTime::now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // Normalising handles a clock reading before the epoch, where the nanosecond count is
    // negative.
    const auto d = SignedDuration::normalised(0, ns);
    return {d.secs, static_cast<std::uint32_t>(d.nanos)};
}

std::optional<UtcTime> UtcTime::from_secs(std::int64_t secs) {
    if (secs < kMinSecs || secs > kMaxSecs) return std::nullopt;
    return UtcTime{secs, 0};
}

namespace {

constexpr std::int64_t kNanosPerSec = 1'000'000'000;
constexpr std::int64_t kSecsPerDay = 86'400;

// t's seconds plus `secs` and its nanoseconds plus `nanos` (|nanos| below two seconds), clamped to the range.
UtcTime clamped_sum(const UtcTime& t, std::int64_t secs, std::int64_t nanos) {
    // Bringing t into the range first keeps every sum far from the limits of 64 bits (|secs| < 9.3e9).
    const std::int64_t base = std::clamp(t.secs, UtcTime::kMinSecs, UtcTime::kMaxSecs);
    const auto d = SignedDuration::normalised(base + secs, static_cast<std::int64_t>(t.nanos) + nanos);
    if (d.secs < UtcTime::kMinSecs) return UtcTime::earliest();
    if (d.secs > UtcTime::kMaxSecs) return UtcTime::latest();
    return {d.secs, static_cast<std::uint32_t>(d.nanos)};
}

// Days since 1970-01-01 to the proleptic Gregorian (year, month, day).
void civil_from_days(std::int64_t days, std::int64_t& year, int& month, int& day) {
    const std::int64_t z = days + 719'468;  // days since 0000-03-01
    // Subtracting 146'096 before dividing makes the division round down for negative day counts,
    // so each 400-year era starts on a March 1.
    const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const std::int64_t doe = z - era * 146'097;                                   // [0, 146096]
    const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;  // [0, 399]
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);             // [0, 365], from March 1
    const std::int64_t mp = (5 * doy + 2) / 153;                                  // [0, 11], March is 0
    // Worked through for days 0: z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, giving day
    // 1, month 1 and year 1970.
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

std::string UtcTime::to_string() const {
    std::int64_t days = secs / kSecsPerDay;
    std::int64_t of_day = secs % kSecsPerDay;
    // Floors the split for times before the epoch: secs -1 gives days -1 and of_day 86399, i.e.
    // 1969-12-31 23:59:59.
    if (of_day < 0) {
        of_day += kSecsPerDay;
        days -= 1;
    }
    std::int64_t year = 0;
    int month = 0;
    int day = 0;
    civil_from_days(days, year, month, day);

    char buf[80];
    const unsigned long long abs_year = year < 0 ? 0ull - static_cast<unsigned long long>(year)
                                                 : static_cast<unsigned long long>(year);
    int n = std::snprintf(buf, sizeof buf, "%s%04llu-%02d-%02d %02d:%02d:%02d", year < 0 ? "-" : "", abs_year, month,
                          day, static_cast<int>(of_day / 3'600), static_cast<int>(of_day / 60 % 60),
                          static_cast<int>(of_day % 60));
    std::string out(buf, static_cast<std::size_t>(n));
    if (nanos != 0) {
        // Picks the shortest of 3, 6 or 9 digits that is exact: 250'000'000 ns prints ".250".
        if (nanos % 1'000'000 == 0) {
            n = std::snprintf(buf, sizeof buf, ".%03u", static_cast<unsigned>(nanos / 1'000'000));
        } else if (nanos % 1'000 == 0) {
            n = std::snprintf(buf, sizeof buf, ".%06u", static_cast<unsigned>(nanos / 1'000));
        } else {
            n = std::snprintf(buf, sizeof buf, ".%09u", static_cast<unsigned>(nanos));
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    out += " UTC";
    return out;
}

UtcTime operator+(const UtcTime& t, std::chrono::nanoseconds d) {
    const std::int64_t n = d.count();
    // The truncating split gives a remainder below one second with the same sign as d, and a
    // nanosecond count of at most 2^63 is about 9.2e9 s, within the bounds clamped_sum expects.
    return clamped_sum(t, n / kNanosPerSec, n % kNanosPerSec);
}

UtcTime operator-(const UtcTime& t, std::chrono::nanoseconds d) {
    const std::int64_t n = d.count();
    return clamped_sum(t, -(n / kNanosPerSec), -(n % kNanosPerSec));
}

SignedDuration operator-(const UtcTime& a, const UtcTime& b) {
    // The nanosecond difference lies in (-1e9, 1e9), and normalised folds a negative one into the
    // seconds.
    return SignedDuration::normalised(a.secs - b.secs,
                                      static_cast<std::int64_t>(a.nanos) - static_cast<std::int64_t>(b.nanos));
}

}  // namespace vask::common::auth
