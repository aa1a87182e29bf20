/*
 * Hands out process-wide ids from one atomic counter starting at 1.
 */
#include "vask/client_lib/ids.h"

#include <atomic>

namespace vask::client_lib::ids {

namespace {
std::atomic<std::uint64_t> counter{1};
}  // namespace

std::uint64_t next() { return counter.fetch_add(1, std::memory_order_relaxed); }

}  // namespace vask::client_lib::ids
