// A stand-in for the C library's getaddrinfo, loaded into a test's process with LD_PRELOAD, for names under
// ".slow.test". The label in front of ".slow.test" says how the look-up goes; labels before it are free (so that
// each test can use a name no other look-up shares):
//   fail-<ms>.slow.test      fails (EAI_NONAME) after <ms> milliseconds
//   ok-<ms>.slow.test        answers 127.0.0.1 after <ms> milliseconds
// Any other name under ".slow.test" fails at once; names outside it go to the real getaddrinfo.
//
// When KAVO_TEST_RESOLVER_LOG names a file, each look-up of a ".slow.test" name appends two lines to it, each in
// one write, so that the lines of look-ups on several threads and processes never mix:
//   start <name>             as the look-up begins
//   end <name> ok|fail       as it answers
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace {

constexpr std::string_view kSuffix = ".slow.test";

struct Plan {
    bool answers = false;
    std::chrono::milliseconds delay{0};
};

// The plan the name's last label before the suffix spells; a failure at once when it spells none.
Plan plan_of(std::string_view name) {
    name.remove_suffix(kSuffix.size());
    const auto dot = name.rfind('.');
    const std::string_view label = dot == std::string_view::npos ? name : name.substr(dot + 1);
    const auto dash = label.find('-');
    if (dash == std::string_view::npos) return {};
    const std::string_view kind = label.substr(0, dash);
    const std::string_view digits = label.substr(dash + 1);
    long ms = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
    if (error != std::errc() || end != digits.data() + digits.size() || ms < 0) return {};
    if (kind != "ok" && kind != "fail") return {};
    return Plan{kind == "ok", std::chrono::milliseconds(ms)};
}

void log_line(const std::string& line) {
    const char* path = std::getenv("KAVO_TEST_RESOLVER_LOG");
    if (path == nullptr || *path == '\0') return;
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int getaddrinfo(const char* node, const char* service,
                                                                  const addrinfo* hints, addrinfo** res) {
    using Fn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node == nullptr || !std::string_view(node).ends_with(kSuffix)) return real(node, service, hints, res);
    const std::string name(node);
    const Plan plan = plan_of(name);
    log_line("start " + name + "\n");
    std::this_thread::sleep_for(plan.delay);
    const int result = plan.answers ? real("127.0.0.1", service, hints, res) : EAI_NONAME;
    log_line("end " + name + (result == 0 ? " ok\n" : " fail\n"));
    return result;
}
