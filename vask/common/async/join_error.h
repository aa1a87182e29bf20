// JoinError: why a task (or a piece of blocking work) gave no value: it was cancelled (aborted, dropped by a
// runtime's shutdown, or never started), or it failed with the exception it threw.
#pragma once

#include <exception>

namespace vask::common {

struct JoinError {
    enum class Kind { Cancelled, Failed } kind = Kind::Cancelled;
    std::exception_ptr exception;  // for Failed: what the task threw
    bool is_cancelled() const { return kind == Kind::Cancelled; }
};

}  // namespace vask::common
