// The launcher of the Python fixtures finds its interpreter in a checkout without a .venv.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/cpp/support/test_server.h"

namespace kavo_test {
namespace {

TEST(FixtureLauncher, WithoutAVenvTheInterpreterComesFromPath) {
    const char* chosen = std::getenv("KAVO_TEST_PYTHON");
    if (chosen == nullptr || *chosen == '\0') {
        EXPECT_EQ(fixture_python("/nonexistent-checkout"), "python3");
    }

    // A stand-in "python3" that announces a port and ends when its stdin closes, first in PATH.
    const auto dir = std::filesystem::temp_directory_path() / ("kavo_launcher_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto fake = dir / "python3";
    {
        std::ofstream out(fake);
        out << "#!/bin/sh\necho 'LISTENING 127.0.0.1 4242'\ncat >/dev/null\n";
    }
    chmod(fake.c_str(), 0755);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
    try {
        TestServer server("127.0.0.1", {"h3"}, "tests/fixtures/quic_server.py", {}, "python3");
        EXPECT_EQ(server.port(), 4242);
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    setenv("PATH", old_path.c_str(), 1);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kavo_test
