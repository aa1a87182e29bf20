// Duration: whole seconds plus nanoseconds below one second, the form in which voice datagram hints and the
// jitter log carry time spans.
#pragma once

#include <cstdint>

namespace uxo::audio {

struct Duration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;  // below 1,000,000,000

    static constexpr Duration from_millis(std::uint64_t ms) {
        return Duration{ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1000000u)};
    }
    double as_secs_f64() const { return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9; }
    // Saturating sum.
    Duration saturating_add(Duration other) const {
        std::uint64_t s = secs + other.secs;
        if (s < secs) return Duration{UINT64_MAX, 999999999u};
        std::uint32_t n = nanos + other.nanos;
        if (n >= 1000000000u) {
            n -= 1000000000u;
            if (s == UINT64_MAX) return Duration{UINT64_MAX, 999999999u};
            ++s;
        }
        return Duration{s, n};
    }
    friend bool operator==(const Duration&, const Duration&) = default;
};

}  // namespace uxo::audio
