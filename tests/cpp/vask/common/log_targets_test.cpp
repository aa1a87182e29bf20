// The log targets of the transport, the room client and the audio engine come from the one list (log_target refuses
// any other text at compile time); this test makes sure no log call bypasses it with a text of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vask/common/log_target.h"

namespace {

TEST(LogTargets, EveryLogCallNamesAListedTarget) {
    namespace fs = std::filesystem;
    const fs::path root = fs::path(KAVO_SOURCE_DIR);
    const std::regex call(R"(KAVO_LOG\(\s*\w+\s*,\s*([^,]+),)");
    const std::regex definition(R"((\w+)\s*=\s*(?:[\w:]*::)?log_target\(\s*"([^"]*)\"\s*\))");
    // Every file's source first: a target defined in one header is logged to from several files.
    std::vector<std::pair<fs::path, std::string>> sources;
    for (const char* folder : {"vask/common", "vask/client_lib", "uxo"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            if (entry.path().extension() != ".cpp" && entry.path().extension() != ".h") continue;
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            sources.emplace_back(entry.path(), text.str());
        }
    }
    // A target kept as a text of its own ("x = \"...\"") escapes the check, whatever it is logged through.
    const std::regex raw(R"((\w*[Tt]arget\w*)\s*=\s*")");
    std::set<std::string> names;
    for (const auto& [path, source] : sources) {
        for (std::sregex_iterator it(source.begin(), source.end(), raw), end; it != end; ++it) {
            ADD_FAILURE() << path << " defines " << (*it)[1] << " as a text, not through log_target";
        }
        for (std::sregex_iterator it(source.begin(), source.end(), definition), end; it != end; ++it) {
            names.insert((*it)[1]);
            const std::string target = (*it)[2];
            EXPECT_NE(std::find(vask::common::log_targets.begin(), vask::common::log_targets.end(), target),
                      vask::common::log_targets.end())
                << path << ": " << target;
        }
    }
    std::size_t calls = 0;
    for (const auto& [path, source] : sources) {
        if (path.filename() == "log.h") continue;  // the macro itself, and its example
        for (std::sregex_iterator it(source.begin(), source.end(), call), end; it != end; ++it) {
            ++calls;
            std::string argument = (*it)[1];
            argument.erase(argument.find_last_not_of(" \t\n") + 1);
            const auto colon = argument.rfind(':');
            const std::string name = colon == std::string::npos ? argument : argument.substr(colon + 1);
            EXPECT_TRUE(names.count(name)) << path << " logs to " << argument
                                           << ", not to a target defined through log_target";
        }
    }
    EXPECT_GE(calls, 55u);  // the scan found the log calls of the transport, the room client and the audio engine
}

TEST(LogTargets, TheListHoldsEachTargetOnce) {
    std::set<std::string_view> unique(vask::common::log_targets.begin(), vask::common::log_targets.end());
    EXPECT_EQ(unique.size(), vask::common::log_targets.size());
    static_assert(vask::common::log_target("vask_common::h3::frame") == "vask_common::h3::frame");
}

}  // namespace
