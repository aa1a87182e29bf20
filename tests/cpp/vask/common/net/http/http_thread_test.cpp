// The HTTP thread with transfers of the test's own: name look-ups shared by transfers to one host, a failed
// look-up taken over by a held transfer, and the request's time limit kept by held transfers.
#include "vask/common/net/http/http_thread.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

namespace detail = vask::common::http::detail;
using Clock = std::chrono::steady_clock;

namespace {

// What the transfers ended with, in order of their ends.
struct Ends {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::optional<CURLcode>> codes;

    bool wait_for(std::size_t n, std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [&] { return codes.size() >= n; });
    }
    std::size_t count(CURLcode code) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count(codes.begin(), codes.end(), std::optional<CURLcode>(code)));
    }
};

// Look-ups as curl starts them (not the answers it finds in the DNS cache).
struct LookUps {
    std::atomic<int> started{0};
    int refuse_first = 0;                  // the first this many fail
    std::chrono::milliseconds stall{0};    // each one holds the HTTP thread this long first

    static int on_start(void*, void*, void* user) {
        auto* self = static_cast<LookUps*>(user);
        const int n = ++self->started;
        if (self->stall.count() > 0) std::this_thread::sleep_for(self->stall);
        return n <= self->refuse_first ? 1 : 0;
    }
};

class Probe final : public detail::ThreadTransfer {
public:
    Probe(const std::string& url, std::string key, CURLSH* share, LookUps& lookups, Ends& ends,
          std::optional<Clock::time_point> deadline = std::nullopt)
        : easy_(curl_easy_init()), key_(std::move(key)), deadline_(deadline), ends_(ends) {
        curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy_, CURLOPT_PROXY, "");
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_QUICK_EXIT, 1L);
        curl_easy_setopt(easy_, CURLOPT_SHARE, share);
        curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, 60000L);
        curl_easy_setopt(easy_, CURLOPT_RESOLVER_START_FUNCTION, &LookUps::on_start);
        curl_easy_setopt(easy_, CURLOPT_RESOLVER_START_DATA, &lookups);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t n, void*) {
            return size * n;
        });
    }
    ~Probe() override { curl_easy_cleanup(easy_); }

    CURL* easy() const override { return easy_; }
    const std::string& lookup_key() const override { return key_; }
    std::optional<Clock::time_point> deadline() const override { return deadline_; }
    void finished(std::optional<CURLcode> code) override {
        std::lock_guard lock(ends_.mutex);
        ends_.codes.push_back(code);
        ends_.cv.notify_all();
    }

private:
    CURL* easy_;
    std::string key_;
    std::optional<Clock::time_point> deadline_;
    Ends& ends_;
};

// A DNS cache for the probes (used from the HTTP thread only, so without locks).
struct DnsShare {
    CURLSH* share;
    DnsShare() : share(curl_share_init()) { curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS); }
    ~DnsShare() { curl_share_cleanup(share); }
};

detail::HttpThread& http_thread() {
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    EXPECT_TRUE(initialised);
    return detail::HttpThread::instance();
}

unsigned short closed_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
    return probe.local_endpoint().port();
}

// Makes `n` probes to `url` with one look-up key (set up before any starts: the share is not locked), starts
// them all and waits for their ends.
void run_probes(std::size_t n, const std::string& url, LookUps& lookups, Ends& ends,
                std::optional<Clock::time_point> deadline = std::nullopt) {
    DnsShare dns;
    std::vector<std::shared_ptr<Probe>> probes;
    for (std::size_t i = 0; i < n; ++i) {
        probes.push_back(std::make_shared<Probe>(url, "probe " + url, dns.share, lookups, ends, deadline));
    }
    auto& thread = http_thread();
    for (auto& p : probes) ASSERT_TRUE(thread.start(p));
    // A hang guard only: every probe ends by itself well before it.
    const bool ended = ends.wait_for(n, std::chrono::seconds(30));
    EXPECT_TRUE(ended) << ends.codes.size() << " of " << n << " ended";
    if (!ended) {
        // Ends them, so that none outlives what it reports to.
        for (auto& p : probes) thread.stop(p);
        ends.wait_for(n, std::chrono::seconds(30));
    }
}

TEST(HttpThread, TransfersToOneHostNameShareOneLookUp) {
    // The machine's own name goes through the system's resolver (curl runs a thread for each such look-up),
    // unlike "localhost" and IP literals, which curl answers by itself.
    char name[256] = {0};
    if (gethostname(name, sizeof name - 1) != 0) GTEST_SKIP() << "no host name";
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0) GTEST_SKIP() << "the host name " << name << " does not resolve";
    freeaddrinfo(found);

    LookUps lookups;
    Ends ends;
    constexpr std::size_t kTransfers = 32;
    run_probes(kTransfers, "http://" + std::string(name) + ":" + std::to_string(closed_port()) + "/", lookups, ends);
    EXPECT_EQ(lookups.started.load(), 1);
    EXPECT_EQ(ends.count(CURLE_COULDNT_RESOLVE_HOST), 0u);
    EXPECT_EQ(http_thread().transfers(), 0u);
}

TEST(HttpThread, AHeldTransferTakesOverAFailedLookUp) {
    LookUps lookups;
    lookups.refuse_first = 3;
    Ends ends;
    constexpr std::size_t kTransfers = 10;
    run_probes(kTransfers, "http://localhost:" + std::to_string(closed_port()) + "/", lookups, ends);
    // Three tried and failed, one after another; the fourth got the answer and the rest found it in the cache.
    EXPECT_EQ(lookups.started.load(), 4);
    EXPECT_EQ(ends.count(CURLE_COULDNT_RESOLVE_HOST), 3u);
    EXPECT_EQ(ends.count(CURLE_COULDNT_CONNECT), kTransfers - 3);
}

TEST(HttpThread, HeldTransfersKeepTheirRequestsTimeLimit) {
    // A server that takes connections and never answers; curl's own limit on the probes is a minute, their
    // requests' limit a fraction of a second from their start, partly spent waiting for the first look-up.
    asio::io_context io;
    asio::ip::tcp::acceptor silent(io, {asio::ip::address_v4::loopback(), 0});
    LookUps lookups;
    lookups.stall = std::chrono::milliseconds(100);
    Ends ends;
    constexpr std::size_t kTransfers = 8;
    run_probes(kTransfers, "http://localhost:" + std::to_string(silent.local_endpoint().port()) + "/", lookups,
               ends, Clock::now() + std::chrono::milliseconds(300));
    EXPECT_EQ(ends.count(CURLE_OPERATION_TIMEDOUT), kTransfers);
}

TEST(HttpThread, StopEndsARunningTransferAndForgetsAnEndedOne) {
    asio::io_context io;
    asio::ip::tcp::acceptor silent(io, {asio::ip::address_v4::loopback(), 0});
    DnsShare dns;
    LookUps lookups;
    Ends ends;
    auto probe = std::make_shared<Probe>("http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/",
                                         "", dns.share, lookups, ends);
    auto& thread = http_thread();
    ASSERT_TRUE(thread.start(probe));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    thread.stop(probe);
    ASSERT_TRUE(ends.wait_for(1, std::chrono::seconds(30)));
    EXPECT_EQ(ends.codes.front(), std::nullopt);
    thread.stop(probe);  // no longer the thread's: nothing happens
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ends.codes.size(), 1u);
    EXPECT_EQ(thread.transfers(), 0u);
}

}  // namespace
