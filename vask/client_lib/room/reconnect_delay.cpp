// The reconnect back-off table and its jitter.
#include "vask/client_lib/room/reconnect_delay.h"

#include <array>
#include <cmath>

#include "vask/common/random.h"

namespace vask::client_lib::room {

namespace {

constexpr std::array<std::chrono::nanoseconds, 7> kTable{
    std::chrono::nanoseconds(0),           std::chrono::milliseconds(100), std::chrono::milliseconds(250),
    std::chrono::milliseconds(250),        std::chrono::milliseconds(500), std::chrono::seconds(1),
    std::chrono::seconds(2),
};

std::chrono::nanoseconds entry(std::uint64_t i) { return kTable[i < kTable.size() ? i : kTable.size() - 1]; }

}  // namespace

std::chrono::nanoseconds reconnect_delay(std::uint64_t attempts, float unit) {
    // The sum of the entries before `attempts`; past the table each further attempt adds the last entry.
    std::chrono::nanoseconds base{0};
    const std::uint64_t in_table = attempts < kTable.size() ? attempts : kTable.size();
    for (std::uint64_t i = 0; i < in_table; ++i) base += kTable[i];
    if (attempts > kTable.size()) {
        const std::uint64_t extra = attempts - kTable.size();
        // Held below about 290 years, where the count of nanoseconds would overflow.
        const std::uint64_t capped = extra < 4'000'000'000ull ? extra : 4'000'000'000ull;
        base += kTable.back() * static_cast<std::int64_t>(capped);
    }
    const auto e = entry(attempts);
    const float seconds = static_cast<float>(e.count() / 1'000'000'000) +
                          static_cast<float>(e.count() % 1'000'000'000) / 1e9f;
    const float jitter = unit * seconds;
    return base + std::chrono::nanoseconds(std::llround(static_cast<double>(jitter) * 1e9));
}

std::chrono::nanoseconds reconnect_delay(std::uint64_t attempts) {
    return reconnect_delay(attempts, common::random::unit_f32());
}

}  // namespace vask::client_lib::room
