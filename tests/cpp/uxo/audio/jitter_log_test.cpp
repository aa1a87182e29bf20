/*
 * Tests JitterLog, which appends one JSON line per JitterBuffer pop to a file in the directory
 * named by KAVO_JITTER_LOG. open returns nothing when the variable is unset, names a missing
 * directory, or is not valid UTF-8. Files are named jitter_<id>_<Unix seconds>.json. The line
 * format is checked byte for byte, both through a live buffer and directly through format_line.
 * The fixture gives each test its own temporary directory, keyed by process id and test name, and
 * clears the variable and the directory afterwards, so one test's files never reach another.
 */
#include "uxo/audio/jitter_log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "uxo/audio/jitter.h"

namespace {

namespace fs = std::filesystem;
using uxo::audio::Duration;
using uxo::audio::JitterBuffer;
using uxo::audio::JitterLog;
using uxo::audio::JitterPacket;

class JitterLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kavo_jitter_log_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears leftovers from an earlier run that stopped before TearDown.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        ::unsetenv("KAVO_JITTER_LOG");
        fs::remove_all(dir_);
    }
    std::vector<fs::path> files() const {
        std::vector<fs::path> out;
        // directory_iterator gives no particular order, so callers either expect one file or scan
        // them all.
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path());
        return out;
    }
    static std::vector<std::string> lines(const fs::path& p) {
        std::ifstream in(p);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    fs::path dir_;
};

TEST_F(JitterLogTest, NoLogWithoutVariable) {
    ::unsetenv("KAVO_JITTER_LOG");
    // None of the three refusals may leave a file behind.
    EXPECT_FALSE(JitterLog::open(3).has_value());
    ::setenv("KAVO_JITTER_LOG", (dir_ / "missing").c_str(), 1);
    EXPECT_FALSE(JitterLog::open(3).has_value());
    ::setenv("KAVO_JITTER_LOG", "\xff\xfe", 1);  // not UTF-8
    EXPECT_FALSE(JitterLog::open(3).has_value());
    EXPECT_TRUE(files().empty());
}

TEST_F(JitterLogTest, OneLinePerStep) {
    ::setenv("KAVO_JITTER_LOG", dir_.c_str(), 1);
    // open is bracketed by two clock reads, so a second boundary crossed during open still matches
    // one of the two names.
    auto before = std::time(nullptr);
    auto log = JitterLog::open(3);
    auto after = std::time(nullptr);
    ASSERT_TRUE(log.has_value());
    std::string name = fs::path(log->path()).filename().string();
    EXPECT_TRUE(name == "jitter_3_" + std::to_string(before) + ".json" ||
                name == "jitter_3_" + std::to_string(after) + ".json")
        << name;

    // Two pops on the empty buffer log the lines with time 1800 and 3600, because base starts at 0
    // and each line is written after the step's advance. Both inserts, including the repeat,
    // appear in the pushes of the next pop's line.
    JitterBuffer jb(2, std::move(log));
    jb.pop();
    jb.pop();
    JitterPacket p;
    p.full_rtt_hint = Duration::from_millis(100);
    p.payload = vask::common::Bytes::copy_from(std::vector<uint8_t>{1, 2, 3});
    p.sequence_number = 4294967295u;
    p.time_point = 18000;
    jb.insert(p);
    p.qos = std::vector<double>{1.5, std::nan(""), 0.1};
    p.is_end_of_spurt = true;
    jb.insert(p);  // repeated, still logged
    jb.pop();

    auto all = files();
    ASSERT_EQ(all.size(), 1u);
    auto text = lines(all[0]);
    ASSERT_EQ(text.size(), 3u);
    EXPECT_EQ(text[0].rfind("{\"time\":1800,\"timestamp\":", 0), 0u) << text[0];
    auto first = nlohmann::json::parse(text[0]);
    EXPECT_EQ(first["pushes"], nlohmann::json::array());
    // The timestamp is wall-clock Unix seconds, so it must exceed 1.6e9.
    EXPECT_GT(first["timestamp"].get<double>(), 1.6e9);
    EXPECT_EQ(nlohmann::json::parse(text[1])["time"], 3600);

    // Keys in order, no spaces.
    auto third = text[2];
    auto pushes_at = third.find(",\"pushes\":[");
    ASSERT_NE(pushes_at, std::string::npos);
    // The 100 ms hint is written as 0 s and 100000000 ns, a NaN in qos is written as null, and a
    // packet without qos gets "qos":null.
    EXPECT_EQ(third.substr(pushes_at),
              ",\"pushes\":[{\"sequence_number\":4294967295,\"time_point\":18000,\"payload\":\"AQID\","
              "\"is_end_of_spurt\":false,\"full_rtt_hint\":{\"secs\":0,\"nanos\":100000000},\"qos\":null},"
              "{\"sequence_number\":4294967295,\"time_point\":18000,\"payload\":\"AQID\","
              "\"is_end_of_spurt\":true,\"full_rtt_hint\":{\"secs\":0,\"nanos\":100000000},"
              "\"qos\":[1.5,null,0.1]}]}");
    // The insert resynchronised base to 18000 - 2 slots; the line carries base after this step's advance.
    EXPECT_EQ(nlohmann::json::parse(third)["time"], 18000 - 3600 + 1800);
}

TEST_F(JitterLogTest, SecondOpenTruncates) {
    ::setenv("KAVO_JITTER_LOG", (dir_.string() + "/").c_str(), 1);
    {
        auto log = JitterLog::open(9);
        ASSERT_TRUE(log.has_value());
        for (int i = 0; i < 5; ++i) log->write_pop(static_cast<uint32_t>(i));
    }
    // Opening the same id again within the same second reuses the name and truncates, so the five
    // earlier lines are replaced by one.
    auto log = JitterLog::open(9);
    ASSERT_TRUE(log.has_value());
    log->write_pop(1);
    auto all = files();
    // Same second almost always; if the clock ticked over, two files exist and the newer has one line.
    bool found_single = false;
    for (const auto& f : all) found_single |= lines(f).size() == 1;
    EXPECT_TRUE(found_single);
}

TEST(JitterLogFormat, ShortestFloats) {
    // The timestamp is printed in its shortest round-trip form (.25 stays .25). A non-finite
    // timestamp becomes null, and time is printed unsigned up to 4294967295.
    std::string line = JitterLog::format_line(0, 1700000000.25, {});
    EXPECT_EQ(line, "{\"time\":0,\"timestamp\":1700000000.25,\"pushes\":[]}");
    line = JitterLog::format_line(4294967295u, std::numeric_limits<double>::infinity(), {});
    EXPECT_EQ(line, "{\"time\":4294967295,\"timestamp\":null,\"pushes\":[]}");
}

}  // namespace
