// The runtime's construction and its shutdown: cancel and drain every task, stop the blocking pool within its
// limit, destroy the context.
#include "vask/common/async/runtime.h"

namespace vask::common {

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) {
    io_.emplace(1);
    guard_.emplace(io_->get_executor());
    BlockingPool::of_context(*io_).set_limits(options.max_blocking_threads, options.blocking_keep_alive);
}

Runtime::~Runtime() { (void)shutdown(); }

Result<std::unique_ptr<Runtime>, std::string> Runtime::build(Options options) {
    try {
        return std::make_unique<Runtime>(options);
    } catch (const std::exception& e) {
        return fail(std::string(e.what()));
    }
}

bool Runtime::shutdown(std::chrono::milliseconds blocking_limit, std::chrono::milliseconds drain_limit) {
    if (!io_) return true;
    auto registry = detail::ContextRegistry::of_context(*io_);
    registry->drain();
    guard_.reset();
    const auto deadline = std::chrono::steady_clock::now() + drain_limit;
    while (registry->count(detail::ContextRegistry::Tasks) > 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        if (io_->stopped()) io_->restart();
        if (io_->run_one_for(deadline - now) == 0 && io_->stopped()) break;  // nothing left that could run
    }
    bool threads_ended = true;
    if (auto* pool = BlockingPool::find(*io_)) threads_ended = pool->shutdown(blocking_limit);
    io_->stop();
    io_.reset();
    return threads_ended;
}

}  // namespace vask::common
