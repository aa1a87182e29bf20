#include "vask/common/auth/utc_time.h"

#include <chrono>

namespace vask::common {

SignedDuration SignedDuration::normalised(std::int64_t secs, std::int64_t nanos) {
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
    const auto d = SignedDuration::normalised(0, ns);
    return {d.secs, static_cast<std::uint32_t>(d.nanos)};
}

std::optional<UtcTime> UtcTime::from_secs(std::int64_t secs) {
    if (secs < kMinSecs || secs > kMaxSecs) return std::nullopt;
    return UtcTime{secs, 0};
}

SignedDuration operator-(const UtcTime& a, const UtcTime& b) {
    return SignedDuration::normalised(a.secs - b.secs,
                                      static_cast<std::int64_t>(a.nanos) - static_cast<std::int64_t>(b.nanos));
}

}  // namespace vask::common
