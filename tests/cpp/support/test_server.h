// Runs the Python QUIC test server (tests/fixtures/quic_server.py) as a subprocess and reads its event lines.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

extern char** environ;

namespace kavo_test {

// The interpreter that runs the fixtures: $KAVO_TEST_PYTHON, else the checkout's .venv, else python3 from PATH.
inline std::string fixture_python(const std::string& checkout = KAVO_SOURCE_DIR) {
    if (const char* chosen = std::getenv("KAVO_TEST_PYTHON"); chosen != nullptr && *chosen != '\0') return chosen;
    std::string venv = checkout + "/.venv/bin/python";
    if (access(venv.c_str(), X_OK) == 0) return venv;
    return "python3";
}

class TestServer {
public:
    // Starts the server on `host` ("127.0.0.1" or "::1") with the given ALPN list; waits for its port.
    // `python` is the interpreter: a path, or a bare name looked up in PATH.
    explicit TestServer(const std::string& host = "127.0.0.1", std::vector<std::string> alpn = {"h3"},
                        const std::string& script = "tests/fixtures/quic_server.py",
                        std::vector<std::string> extra_args = {}, std::string python = fixture_python()) {
        std::string path = std::string(KAVO_SOURCE_DIR) + "/" + script;
        std::vector<std::string> args{python, path, "--host", host, "--alpn"};
        for (auto& a : alpn) args.push_back(a);
        for (auto& a : extra_args) args.push_back(a);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
        // Our ends must not leak into servers started later: a server whose stdin is also held open by another
        // server's process would never see its end when the test stops it.
        fcntl(in[1], F_SETFD, FD_CLOEXEC);
        fcntl(out[0], F_SETFD, FD_CLOEXEC);
        // The server's report lines are read only while a test waits for one: a pipe of the default 64 KiB
        // filled by a long test stops the server at its next line. The largest a process may set is room
        // enough for any of them (best effort: the default stays where that fails).
        (void)fcntl(out[0], F_SETPIPE_SZ, 1 << 20);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        // posix_spawnp: a bare interpreter name is looked up in PATH, a name with a slash is used as it is.
        if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("cannot start " + python);
        }
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        auto line = wait_line("LISTENING", std::chrono::seconds(20));
        if (!line) throw std::runtime_error("test server did not start");
        port_ = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(' ') + 1)));
        address_ = asio::ip::udp::endpoint(asio::ip::make_address(host), port_);
    }

    ~TestServer() {
        close(stdin_);  // the server ends when its stdin closes
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                close(stdout_);
                return;
            }
            usleep(10000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        close(stdout_);
    }

    std::uint16_t port() const { return port_; }

    // Writes one command line to the server's stdin (the fixtures read scenario commands there).
    void command(const std::string& line) {
        std::string text = line + "\n";
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(stdin_, text.data() + done, text.size() - done);
            if (n <= 0) throw std::runtime_error("cannot write to the test server");
            done += static_cast<std::size_t>(n);
        }
    }
    const asio::ip::udp::endpoint& address() const { return address_; }

    // Writes one command line to the server's stdin and waits for its answer ("CMD-OK <name>" or
    // "CMD-ERROR <name> <text>", for the servers that take commands); true on CMD-OK.
    bool run_command(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const std::string text = line + "\n";
        if (write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
        auto answer = wait_line("CMD-", timeout);
        return answer && answer->rfind("CMD-OK", 0) == 0;
    }

    // Waits for the next line starting with `prefix` (earlier lines are kept for later calls).
    std::optional<std::string> wait_line(const std::string& prefix, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (std::size_t i = 0; i < lines_.size(); ++i) {
                if (lines_[i].rfind(prefix, 0) == 0) {
                    std::string l = lines_[i];
                    lines_.erase(lines_.begin() + static_cast<long>(i));
                    return l;
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{stdout_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            ssize_t n = read(stdout_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            partial_.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = partial_.find('\n')) != std::string::npos) {
                lines_.push_back(partial_.substr(0, nl));
                partial_.erase(0, nl + 1);
            }
        }
    }

private:
    pid_t pid_ = 0;
    int stdin_ = -1;
    int stdout_ = -1;
    std::uint16_t port_ = 0;
    asio::ip::udp::endpoint address_;
    std::string partial_;
    std::vector<std::string> lines_;
};

}  // namespace kavo_test
