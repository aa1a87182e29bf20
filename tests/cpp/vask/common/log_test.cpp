/*
 * Checks that KAVO_LOG evaluates its message argument only when a sink is installed and that
 * sink's minimum level admits the call. It also checks that the formatted line reaches the sink as
 * "LEVEL target: message", and that removing the sink stops both evaluation and delivery.
 */
#include "vask/common/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace vask::common::log {
namespace {

// Records each delivered event as one "LEVEL target: message" string under a mutex, so the test
// can compare the exact lines the macro produced.
class RecordingSink : public Sink {
public:
    explicit RecordingSink(Level min) : min_(min) {}
    Level min_level() const override { return min_; }
    void write(Level level, std::string_view target, std::string_view message) override {
        std::lock_guard lock(mutex_);
        events.push_back(std::string(level_name(level)) + " " + std::string(target) + ": " + std::string(message));
    }
    std::vector<std::string> events;

private:
    Level min_;
    std::mutex mutex_;
};

// Counts calls to expensive; a message that the macro never evaluates leaves it unchanged, which
// is how the test sees that formatting was skipped.
int formatted = 0;
std::string expensive(const char* text) {
    ++formatted;
    return text;
}

TEST(Log, NothingIsFormattedWithoutASinkThatWantsTheLevel) {
    set_sink(nullptr);
    formatted = 0;
    KAVO_LOG(Error, "uxo::audio::opus", expensive("dropped"));
    EXPECT_EQ(formatted, 0);

    auto sink = std::make_shared<RecordingSink>(Level::Warn);
    set_sink(sink);
    KAVO_LOG(Debug, "uxo::audio::opus", expensive("too low"));
    EXPECT_EQ(formatted, 0);
    KAVO_LOG(Warn, "vask_client_lib::connection::worker", expensive("kept"));
    // This message is built without expensive, so formatted stays at 1 even though the line is
    // still recorded.
    KAVO_LOG(Error, "vask_common::http", "error " + std::to_string(7));
    EXPECT_EQ(formatted, 1);
    EXPECT_EQ(sink->events, (std::vector<std::string>{"WARN vask_client_lib::connection::worker: kept",
                                                      "ERROR vask_common::http: error 7"}));
    set_sink(nullptr);
    KAVO_LOG(Error, "vask_common::http", expensive("after removal"));
    EXPECT_EQ(formatted, 1);
    EXPECT_EQ(sink->events.size(), 2u);
}

}  // namespace
}  // namespace vask::common::log
