#include "uxo/crypto/anti_replay.h"

namespace uxo::crypto {

ReplayWindow::ReplayWindow(std::uint32_t slots) : slots_(slots > kMaxSlots ? kMaxSlots : slots) {}

bool ReplayWindow::check(std::uint32_t counter) {
    const std::uint64_t c = counter;
    const std::uint64_t n = slots_;
    if (c < base_) return false;
    std::uint64_t d = c - base_;
    if (d >= 2 * n) {
        // Far ahead (every counter for a window without slots): start a new window whose newest counter it is.
        base_ = c - n + 1;
        head_ = 0;
        received_ = 0;
        if (n == 0) return true;
        d = n - 1;
    } else if (d >= n) {
        // Slide forward just far enough for the counter to be the newest slot.
        for (std::uint64_t steps = d - n + 1; steps > 0; --steps) {
            clear_flag(head_);
            base_ += 1;
            head_ = (head_ + 1) % slots_;
        }
        d = n - 1;
    }
    const auto slot = static_cast<std::uint32_t>((head_ + d) % n);
    const bool seen = flag(slot);
    if (seen) return false;  // the flag was set already, so nothing below changes
    set_flag(slot);
    while (flag(head_)) {
        clear_flag(head_);
        head_ = (head_ + 1) % slots_;
        base_ += 1;
    }
    return true;
}

}  // namespace uxo::crypto
