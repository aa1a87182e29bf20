// Leveled log events with a target (the emitting module's path, e.g. "vask_common::quic::connect") and one
// message, written to a process-wide pluggable sink. No sink is installed by default, so nothing is written;
// a disabled level costs one relaxed atomic load and the message is never formatted.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace vask::common::log {

enum class Level : int { Trace = 0, Debug = 1, Warn = 2, Error = 3 };

const char* level_name(Level level);  // "TRACE", "DEBUG", "WARN", "ERROR"

class Sink {
public:
    virtual ~Sink() = default;
    // The lowest level this sink wants; events below it are not formatted.
    virtual Level min_level() const = 0;
    // Called from any thread; must be thread-safe.
    virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

// Installs (or with nullptr removes) the process-wide sink.
void set_sink(std::shared_ptr<Sink> sink);

namespace detail {
inline constexpr int disabled = 100;
extern std::atomic<int> threshold;
void dispatch(Level level, std::string_view target, std::string_view message);
}  // namespace detail

inline bool enabled(Level level) {
    return static_cast<int>(level) >= detail::threshold.load(std::memory_order_relaxed);
}

}  // namespace vask::common::log

// KAVO_LOG(Debug, "uxo::audio::opus", "message " + std::to_string(x)): the message expression is evaluated only
// when a sink wants the level.
#define KAVO_LOG(level, target, message)                                                               \
    do {                                                                                               \
        if (::vask::common::log::enabled(::vask::common::log::Level::level)) {                         \
            ::vask::common::log::detail::dispatch(::vask::common::log::Level::level, (target), (message)); \
        }                                                                                              \
    } while (0)
