// The log targets of the transport and session layers come from the one list (log_target refuses any other text
// at compile time); this test makes sure no log call bypasses it with a text of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "vask/common/log_target.h"

namespace {

TEST(LogTargets, EveryLogCallNamesAListedTarget) {
    namespace fs = std::filesystem;
    const fs::path root = fs::path(KAVO_SOURCE_DIR) / "vask" / "common";
    const std::regex call(R"(KAVO_LOG\(\s*\w+\s*,\s*([^,]+),)");
    const std::regex definition(R"((\w+)\s*=\s*log_target\(\s*"([^"]*)\"\s*\))");
    std::size_t calls = 0;
    for (const char* folder : {"net/quic", "net/h3", "session"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            if (entry.path().extension() != ".cpp" && entry.path().extension() != ".h") continue;
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            const std::string source = text.str();
            std::set<std::string> names;
            for (std::sregex_iterator it(source.begin(), source.end(), definition), end; it != end; ++it) {
                names.insert((*it)[1]);
                const std::string target = (*it)[2];
                EXPECT_NE(std::find(vask::common::log_targets.begin(), vask::common::log_targets.end(), target),
                          vask::common::log_targets.end())
                    << entry.path() << ": " << target;
            }
            for (std::sregex_iterator it(source.begin(), source.end(), call), end; it != end; ++it) {
                ++calls;
                std::string argument = (*it)[1];
                argument.erase(argument.find_last_not_of(" \t\n") + 1);
                EXPECT_TRUE(names.count(argument)) << entry.path() << " logs to " << argument
                                                   << ", not to a target of the list defined in the file";
            }
        }
    }
    EXPECT_GE(calls, 15u);  // the scan found the layers' log calls
}

TEST(LogTargets, TheListHoldsEachTargetOnce) {
    std::set<std::string_view> unique(vask::common::log_targets.begin(), vask::common::log_targets.end());
    EXPECT_EQ(unique.size(), vask::common::log_targets.size());
    static_assert(vask::common::log_target("vask_common::h3::frame") == "vask_common::h3::frame");
}

}  // namespace
