/*
 * Holds the process-wide sink and the threshold that the inline enabled check reads. set_sink
 * updates both under one mutex. dispatch copies the pointer under that mutex and writes outside
 * it, so a sink swapped out meanwhile stays alive until its write returns.
 */
#include "vask/common/log.h"

#include <mutex>

namespace vask::common::log {

namespace detail {
std::atomic<int> threshold{disabled};
}

namespace {
std::mutex sink_mutex;
std::shared_ptr<Sink> current_sink;
}  // namespace

const char* level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "?";
}

void set_sink(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(sink_mutex);
    // With no sink, the threshold is disabled, which is above every level.
    detail::threshold.store(sink ? static_cast<int>(sink->min_level()) : detail::disabled, std::memory_order_relaxed);
    current_sink = std::move(sink);
}

void detail::dispatch(Level level, std::string_view target, std::string_view message) {
    std::shared_ptr<Sink> sink;
    {
        std::lock_guard lock(sink_mutex);
        sink = current_sink;
    }
    // Checked again because the sink may have changed after enabled() passed.
    if (sink && static_cast<int>(level) >= static_cast<int>(sink->min_level())) sink->write(level, target, message);
}

}  // namespace vask::common::log
