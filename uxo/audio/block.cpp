/*
 * Builds each new Block as zeroed samples with reserved timestamp room and one wall-clock stamp,
 * read from CLOCK_REALTIME as seconds plus nanoseconds.
 */
#include "uxo/audio/block.h"

#include <ctime>
#include <stdexcept>

namespace uxo::audio {

double wall_clock_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) throw std::runtime_error("broken system time");
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Block::Block() : samples_(kBlockSamples, 0.0f) {
    // Reserving before the first stamp keeps the usual later stage stamps from reallocating.
    timestamps.reserve(kBlockTimestampCapacity);
    stamp();
}

void Block::stamp() { timestamps.push_back(wall_clock_seconds()); }

}  // namespace uxo::audio
