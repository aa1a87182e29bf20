// UTC times and signed durations for token and credential times.
//
// A UtcTime is whole seconds since 1970-01-01T00:00:00 UTC plus nanoseconds. Its seconds are bounded to the
// proleptic Gregorian years -262144 to 262142 (UtcTime::kMinSecs..kMaxSecs, about +-8.3e12 s); readers refuse
// anything outside. With both operands in that range the difference of two times is below 1.7e13 s, so
// "now - exp" and "nbf - now" are computed exactly in 64 bits for every time a token can carry. Adding a duration
// to a time clamps the result to that range.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace vask::common::auth {

// A signed span of time: whole seconds and a non-negative nanosecond part (-3.5 s is {-4, 500000000}).
// Durations order by seconds, then by nanoseconds.
struct SignedDuration {
    std::int64_t secs = 0;
    std::int32_t nanos = 0;  // 0..999'999'999

    static constexpr SignedDuration seconds(std::int64_t s) { return {s, 0}; }
    // Builds a duration from seconds and any nanosecond count, normalising the nanoseconds.
    static SignedDuration normalised(std::int64_t secs, std::int64_t nanos);

    bool is_zero() const { return secs == 0 && nanos == 0; }
    bool is_negative() const { return secs < 0; }
    // In seconds, for timers (precision loss beyond 2^53 ns is irrelevant there).
    double as_seconds_f64() const { return static_cast<double>(secs) + nanos * 1e-9; }

    // ISO 8601: "P0D" for zero, else an optional "-", then "PT", the whole seconds of the absolute value, an
    // optional fraction of up to nine digits without trailing zeros, and "S" ("PT5S", "PT12.25S", "-PT3.5S").
    std::string to_iso8601() const;

    friend auto operator<=>(const SignedDuration&, const SignedDuration&) = default;
    friend bool operator==(const SignedDuration&, const SignedDuration&) = default;
};

struct UtcTime {
    static constexpr std::int64_t kMinSecs = -8'334'632'851'200;  // -262144-01-01T00:00:00Z
    static constexpr std::int64_t kMaxSecs = 8'210'266'876'799;   // +262142-12-31T23:59:59Z

    std::int64_t secs = 0;
    std::uint32_t nanos = 0;  // 0..999'999'999

    static UtcTime now();
    // The time for a whole number of seconds, or none when it lies outside the representable range.
    static std::optional<UtcTime> from_secs(std::int64_t secs);
    static constexpr UtcTime latest() { return {kMaxSecs, 999'999'999}; }
    static constexpr UtcTime earliest() { return {kMinSecs, 0}; }

    // The time as logs show it: the date (year, month and day joined by "-", the year with at least four digits and
    // a "-" before years before 0), a space, the time of day ("HH:MM:SS"), the fraction of a second after a "." when
    // it is not zero (3, 6 or 9 digits, the fewest that show it exactly), a space and "UTC":
    // "2024-05-01 12:00:00 UTC", "2024-05-01 12:00:00.250 UTC", "1970-01-01 00:00:00.000000001 UTC".
    std::string to_string() const;

    friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
    friend bool operator==(const UtcTime&, const UtcTime&) = default;
};

// a - b, exact for any two representable times.
SignedDuration operator-(const UtcTime& a, const UtcTime& b);

// t + d and t - d for any std::chrono duration that converts to nanoseconds (seconds, milliseconds, minutes, ...).
// A result outside the representable range is clamped to UtcTime::earliest() or UtcTime::latest(), so
// "latest() + 5s" stays latest() and "earliest() - 60s" stays earliest().
UtcTime operator+(const UtcTime& t, std::chrono::nanoseconds d);
UtcTime operator-(const UtcTime& t, std::chrono::nanoseconds d);

}  // namespace vask::common::auth
