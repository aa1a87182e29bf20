// ReplayWindow: accepts each counter of one sender's channel at most once. With n slots, counters from base to
// base + n - 1 are accepted in any order; a counter further ahead moves the window forward, and counters that
// fall below base are refused. With 0 slots every accepted counter must exceed the previous one.
#pragma once

#include <cstdint>

namespace uxo::crypto {

class ReplayWindow {
public:
    static constexpr std::uint32_t kMaxSlots = 32;

    // slots: 0 (strictly increasing counters) up to kMaxSlots.
    explicit ReplayWindow(std::uint32_t slots);

    // Accepts and records the counter, or refuses it leaving the window unchanged. Call only for items
    // that authenticated.
    bool check(std::uint32_t counter);

    // The lowest counter not yet accepted. Kept in 64 bits: after the top counter 2^32 - 1 has been accepted
    // it is 2^32, so nothing below it can come back.
    std::uint64_t base() const { return base_; }
    std::uint32_t slots() const { return slots_; }

private:
    bool flag(std::uint32_t index) const { return (received_ >> index) & 1u; }
    void set_flag(std::uint32_t index) { received_ |= (1u << index); }
    void clear_flag(std::uint32_t index) { received_ &= ~(1u << index); }

    std::uint32_t slots_;
    std::uint32_t received_ = 0;  // ring of flags, one bit per slot
    std::uint32_t head_ = 0;      // ring index of the slot that stands for base
    std::uint64_t base_ = 1;
};

}  // namespace uxo::crypto
