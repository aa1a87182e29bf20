// Where coroutines of the QUIC transport wait for a connection or one of its streams to change.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "vask/common/async/wait_list.h"

namespace vask::common::quic::detail {

// The connection's lock and one wait list, in the shape `async_wait_change` expects. A waiter reads the
// generation under the lock together with the state it checks, so a change made between its check and its wait
// is never missed. Each kind of change has a wait point of its own, so that it wakes only the coroutines that
// look at it.
struct WaitPoint {
    explicit WaitPoint(std::mutex& m) : mutex(m) {}
    std::mutex& mutex;
    common::detail::WaitList waiters;
    void notify_all() { waiters.notify_all(); }  // with `mutex` held
    std::uint64_t generation() const { return waiters.generation(); }
};

inline std::shared_ptr<WaitPoint> make_wait_point(std::mutex& m) { return std::make_shared<WaitPoint>(m); }

}  // namespace vask::common::quic::detail
