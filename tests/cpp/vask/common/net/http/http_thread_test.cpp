// The HTTP thread: name look-ups shared by transfers to one host, a failed look-up's error shared by the
// transfers held behind it, a look-up handed on by a first that ended before it, the request's time limit kept
// by held transfers, stops (of transfers of the test's own, of a request cancelled during its look-up, and of
// one stopped on its way to the thread), what a transfer keeps of its client, the pools let go before the requests
// taken in the same turn, and the thread's name.
//
// Names under ".slow.test" are answered by a stand-in for the system resolver (below): each look-up takes the
// time the test sets (and may wait until the test releases it) and then gives 127.0.0.1, or fails. curl runs
// its threaded resolver for them as for any real name. Another stand-in records the calls of curl_share_cleanup
// and what they return.
#include "vask/common/net/http/http_thread.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "reply_server.h"
#include "vask/common/net/http/http.h"

namespace http = vask::common::http;
namespace detail = vask::common::http::detail;
using kavo_http_test::ReplyServer;
using Clock = std::chrono::steady_clock;

namespace {

// The name of the calling thread, as thread listings show it (/proc/self/task/<id>/comm).
std::string this_thread_name() {
    std::ifstream comm("/proc/self/task/" + std::to_string(::gettid()) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// How the stand-in resolver answers one name, and what it saw.
struct FakeName {
    std::chrono::milliseconds delay{0};
    int fail_first = 0;  // the first this many look-ups fail
    int hold_first = 0;  // the first this many look-ups answer only once the test releases the name
    int calls = 0;
    int running = 0;     // look-ups under way now
    std::string thread;  // the name of the thread of the last look-up
};

struct FakeResolver {
    std::mutex mutex;
    std::condition_variable released;
    std::map<std::string, FakeName, std::less<>> names;

    void serve(const std::string& name, std::chrono::milliseconds delay, int fail_first = 0, int hold_first = 0) {
        std::lock_guard lock(mutex);
        names[name] = FakeName{delay, fail_first, hold_first};
    }
    void release(const std::string& name) {
        std::lock_guard lock(mutex);
        names[name].hold_first = 0;
        released.notify_all();
    }
    FakeName seen(const std::string& name) {
        std::lock_guard lock(mutex);
        return names[name];
    }
};

// Releases the name's held look-ups when the test ends, however it ends.
struct ReleaseAtEnd {
    std::string name;
    ~ReleaseAtEnd();
};

FakeResolver& fake_resolver() {
    static FakeResolver* const resolver = new FakeResolver();  // resolver threads may outlive the tests
    return *resolver;
}

ReleaseAtEnd::~ReleaseAtEnd() { fake_resolver().release(name); }

}  // namespace

// Stands in for the C library's getaddrinfo in this test program (curl's resolver threads call it); names outside
// ".slow.test" go to the real one.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
    using Fn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node == nullptr || !std::string_view(node).ends_with(".slow.test")) return real(node, service, hints, res);
    auto& resolver = fake_resolver();
    std::chrono::milliseconds delay{0};
    bool failing = false;
    int call = 0;
    {
        std::lock_guard lock(resolver.mutex);
        auto& name = resolver.names[node];
        call = ++name.calls;
        ++name.running;
        name.thread = this_thread_name();
        delay = name.delay;
        failing = call <= name.fail_first;
    }
    std::this_thread::sleep_for(delay);
    {
        std::unique_lock lock(resolver.mutex);
        resolver.released.wait(lock, [&] { return call > resolver.names[node].hold_first; });
        --resolver.names[node].running;
    }
    if (failing) return EAI_NONAME;
    return real("127.0.0.1", service, hints, res);
}

namespace {

// The calls of curl_share_cleanup, in order, each noted before it frees the share (so that a share made later at
// the same address comes after it), with what it returned once it has.
struct ShareCleanUps {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<CURLSH*, std::optional<CURLSHcode>>> calls;

    std::size_t size() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
    // Waits (a hang guard) until a cleanup of `share` noted at or after `from` has returned; what it returned.
    std::optional<CURLSHcode> wait_for(CURLSH* share, std::size_t from, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        std::optional<CURLSHcode> rc;
        cv.wait_for(lock, limit, [&] {
            for (std::size_t i = from; i < calls.size() && !rc; ++i) {
                if (calls[i].first == share) rc = calls[i].second;
            }
            return rc.has_value();
        });
        return rc;
    }
};

ShareCleanUps& share_cleanups() {
    static ShareCleanUps* const record = new ShareCleanUps();  // the HTTP thread may clean up after the tests
    return *record;
}

}  // namespace

extern "C" CURLSHcode curl_share_cleanup(CURLSH* share) {
    using Fn = CURLSHcode (*)(CURLSH*);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "curl_share_cleanup"));
    auto& record = share_cleanups();
    std::size_t call = 0;
    {
        std::lock_guard lock(record.mutex);
        call = record.calls.size();
        record.calls.emplace_back(share, std::nullopt);
    }
    const CURLSHcode rc = real(share);
    std::lock_guard lock(record.mutex);
    record.calls[call].second = rc;
    record.cv.notify_all();
    return rc;
}

namespace {

std::size_t process_threads() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// What the transfers ended with, in order of their ends.
struct Ends {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::optional<CURLcode>> codes;

    std::size_t size() {
        std::lock_guard lock(mutex);
        return codes.size();
    }
    bool wait_for(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [&] { return codes.size() >= n; });
    }
    std::size_t count(std::optional<CURLcode> code) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count(codes.begin(), codes.end(), code));
    }
};

class Probe final : public detail::ThreadTransfer {
public:
    Probe(const std::string& url, std::string key, CURLSH* share, Ends& ends,
          std::optional<Clock::time_point> deadline = std::nullopt)
        : easy_(curl_easy_init()), key_(std::move(key)), deadline_(deadline), ends_(ends) {
        curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
        curl_easy_setopt(easy_, CURLOPT_PROXY, "");
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_QUICK_EXIT, 1L);
        curl_easy_setopt(easy_, CURLOPT_SHARE, share);
        curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, 60000L);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t n, void*) {
            return size * n;
        });
    }
    ~Probe() override { curl_easy_cleanup(easy_); }

    CURL* easy() const override { return easy_; }
    const std::string& lookup_key() const override { return key_; }
    const std::shared_ptr<detail::ClientPools>& pools() const override { return no_pools_; }  // its share is its own
    const std::string& first_hop() const override { return key_; }
    void use_pool(std::shared_ptr<detail::ClientPool>) override {}
    const std::shared_ptr<detail::ClientPool>& pool() const override { return no_pool_; }
    std::optional<Clock::time_point> deadline() const override { return deadline_; }
    std::string error_text() const override { return errbuf_; }
    void finished(std::optional<CURLcode> code, const std::string& /*text*/) override {
        if (on_end) on_end();
        std::lock_guard lock(ends_.mutex);
        ends_.codes.push_back(code);
        ends_.cv.notify_all();
    }

    std::function<void()> on_end;  // runs on the HTTP thread before the end is recorded

private:
    CURL* easy_;
    char errbuf_[CURL_ERROR_SIZE] = {0};
    std::string key_;
    std::optional<Clock::time_point> deadline_;
    Ends& ends_;
    std::shared_ptr<detail::ClientPools> no_pools_;
    std::shared_ptr<detail::ClientPool> no_pool_;
};

// A DNS cache for the probes. Locked, as a client's is: the probes are set up on the test's thread while others
// run on the HTTP thread.
struct DnsShare {
    CURLSH* share;
    std::mutex lock;
    DnsShare() : share(curl_share_init()) {
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data, curl_lock_access, void* user) {
            static_cast<DnsShare*>(user)->lock.lock();
        });
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data, void* user) {
            static_cast<DnsShare*>(user)->lock.unlock();
        });
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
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

// Probes with one DNS cache, reporting to one record.
struct Probes {
    DnsShare dns;
    Ends ends;
    std::vector<std::shared_ptr<Probe>> probes;

    Probes() = default;
    // `n` probes to `url` with one look-up key, started together.
    Probes(std::size_t n, const std::string& url, std::optional<Clock::time_point> deadline = std::nullopt) {
        for (std::size_t i = 0; i < n; ++i) add(url, "probe " + url, deadline);
        for (auto& p : probes) EXPECT_TRUE(http_thread().start(p));
    }
    // One more, not started.
    std::shared_ptr<Probe> add(const std::string& url, std::string key = {},
                               std::optional<Clock::time_point> deadline = std::nullopt) {
        probes.push_back(std::make_shared<Probe>(url, std::move(key), dns.share, ends, deadline));
        return probes.back();
    }
    // A hang guard only: every probe ends by itself well before it.
    bool all_end() {
        const bool ended = ends.wait_for(probes.size(), std::chrono::seconds(30));
        EXPECT_TRUE(ended) << ends.size() << " of " << probes.size() << " ended";
        return ended;
    }
    ~Probes() {
        // None may outlive what it reports to, nor use the DNS cache after it goes.
        for (auto& p : probes) http_thread().stop(p);
        ends.wait_for(probes.size(), std::chrono::seconds(30));
        for (auto& p : probes) {
            for (int i = 0; i < 1000 && p.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

// A point where the HTTP thread waits until the test lets it go on; the test can wait until it is there.
class Gate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        reached_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    bool reached_within(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return reached_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool reached_ = false;
    bool open_ = false;
};

// While it lives, requests hand their transfers to the HTTP thread through this step: `before` runs first, on
// the thread starting the request, in the middle of its start; the test can take the last transfer handed over
// (once it has been).
class HandOverStep {
public:
    explicit HandOverStep(std::function<void()> before = {}) {
        std::lock_guard lock(mutex());
        state() = State{std::move(before), nullptr};
        detail::set_hand_over(&step);
    }
    ~HandOverStep() {
        detail::set_hand_over(nullptr);
        std::lock_guard lock(mutex());
        state() = State{};
    }
    std::shared_ptr<detail::ThreadTransfer> take(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex());
        cv().wait_for(lock, limit, [] { return state().last != nullptr; });
        return std::move(state().last);
    }

private:
    struct State {
        std::function<void()> before;
        std::shared_ptr<detail::ThreadTransfer> last;
    };
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::condition_variable& cv() {
        static std::condition_variable c;
        return c;
    }
    static State& state() {
        static State s;
        return s;
    }
    static bool step(std::shared_ptr<detail::ThreadTransfer> transfer) {
        std::function<void()> before;
        {
            std::lock_guard lock(mutex());
            before = state().before;
        }
        if (before) before();
        const bool taken = detail::HttpThread::instance().start(transfer);
        {
            std::lock_guard lock(mutex());
            state().last = std::move(transfer);
        }
        cv().notify_all();
        return taken;
    }
};

TEST(HttpThread, TransfersToOneHostNameShareOneLookUp) {
    const std::string name = "share.slow.test";
    fake_resolver().serve(name, std::chrono::milliseconds(300));
    http_thread();
    const std::size_t threads_before = process_threads();
    std::size_t peak = threads_before;
    constexpr std::size_t kTransfers = 32;
    Probes probes(kTransfers, "http://" + name + ":" + std::to_string(closed_port()) + "/");
    while (!probes.ends.wait_for(kTransfers, std::chrono::milliseconds(5))) peak = std::max(peak, process_threads());
    ASSERT_TRUE(probes.all_end());
    // One look-up (one resolver thread) for all of them; the rest found its answer in the DNS cache.
    EXPECT_EQ(fake_resolver().seen(name).calls, 1);
    EXPECT_LE(peak, threads_before + 1);
    EXPECT_EQ(probes.ends.count(CURLE_COULDNT_CONNECT), kTransfers);
    EXPECT_EQ(http_thread().transfers(), 0u);
}

TEST(HttpThread, AFailedLookUpEndsEveryRequestHeldBehindItWithItsError) {
    const std::string name = "gone.slow.test";
    fake_resolver().serve(name, std::chrono::milliseconds(200), 1000);  // every look-up fails, after a while
    auto client = *http::make_client({}, "ua");
    asio::io_context io;
    const std::string port = std::to_string(closed_port());
    constexpr std::size_t kRequests = 5;
    std::vector<std::string> urls;
    std::vector<std::optional<http::RequestError>> errors(kRequests);
    for (std::size_t i = 0; i < kRequests; ++i) {
        urls.push_back("http://" + name + ":" + port + "/" + std::to_string(i));
        http::Request req;
        req.url = urls.back();
        http::async_request(client, req, asio::bind_executor(io, [&, i](auto r) {
                                if (!r) errors[i] = r.error();
                            }));
    }
    io.run();
    // One look-up; its failure is every request's, with curl's text on it and the request's own URL.
    EXPECT_EQ(fake_resolver().seen(name).calls, 1);
    for (std::size_t i = 0; i < kRequests; ++i) {
        ASSERT_TRUE(errors[i].has_value()) << urls[i];
        EXPECT_EQ(errors[i]->kind, http::RequestError::Kind::Connect);
        EXPECT_EQ(errors[i]->message, "error sending request for url (" + urls[i] +
                                          "): Couldn't resolve host name: Could not resolve host: " + name);
    }
}

TEST(HttpThread, AFirstThatEndsBeforeItsLookUpDoesHandsTheLookUpToTheNext) {
    // The first's look-up is held until the first has ended: stopped, or out of its own time.
    struct Case {
        const char* name;
        bool stopped;
    };
    for (const Case c : {Case{"stopped.slow.test", true}, Case{"expired.slow.test", false}}) {
        SCOPED_TRACE(c.name);
        fake_resolver().serve(c.name, std::chrono::milliseconds(0), 0, 1);
        ReleaseAtEnd release{c.name};
        const std::string url = "http://" + std::string(c.name) + ":" + std::to_string(closed_port()) + "/";
        Probes probes;
        auto first = probes.add(url, c.name, c.stopped ? std::nullopt
                                                       : std::optional(Clock::now() + std::chrono::milliseconds(500)));
        constexpr std::size_t kHeld = 4;
        for (std::size_t i = 0; i < kHeld; ++i) probes.add(url, c.name);
        for (auto& p : probes.probes) ASSERT_TRUE(http_thread().start(p));
        for (int i = 0; i < 2000 && fake_resolver().seen(c.name).running == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(fake_resolver().seen(c.name).calls, 1);
        if (c.stopped) http_thread().stop(first);
        ASSERT_TRUE(probes.all_end());
        // The next looked the name up again; the rest found its answer (and a closed port).
        EXPECT_EQ(fake_resolver().seen(c.name).calls, 2);
        EXPECT_EQ(probes.ends.codes.front(), c.stopped ? std::nullopt : std::optional(CURLE_OPERATION_TIMEDOUT));
        EXPECT_EQ(probes.ends.count(CURLE_COULDNT_CONNECT), kHeld);
    }
}

TEST(HttpThread, HeldTransfersKeepTheirRequestsTimeLimit) {
    // The first's look-up answers only when the test says so; the transfers held behind it have a limit of a
    // fraction of a second (the first has none but curl's own, a minute), to a server that never answers.
    const std::string name = "late.slow.test";
    fake_resolver().serve(name, std::chrono::milliseconds(0), 0, 1);
    ReleaseAtEnd release{name};
    asio::io_context io;
    asio::ip::tcp::acceptor silent(io, {asio::ip::address_v4::loopback(), 0});
    const std::string url = "http://" + name + ":" + std::to_string(silent.local_endpoint().port()) + "/";
    constexpr std::size_t kHeld = 7;
    Probes probes;
    probes.add(url, name);
    for (std::size_t i = 0; i < kHeld; ++i) probes.add(url, name, Clock::now() + std::chrono::milliseconds(300));
    for (auto& p : probes.probes) ASSERT_TRUE(http_thread().start(p));
    // A hang guard only: held transfers that wait for the look-up past their limit end only when it answers.
    ASSERT_TRUE(probes.ends.wait_for(kHeld, std::chrono::seconds(30))) << "held transfers waited past their limit";
    EXPECT_EQ(probes.ends.count(CURLE_OPERATION_TIMEDOUT), kHeld);
    // They ended while the first's look-up was still under way.
    EXPECT_EQ(fake_resolver().seen(name).running, 1);
    EXPECT_EQ(probes.ends.size(), kHeld);
}

TEST(HttpThread, ACancelledRequestsLookUpHoldsUpNoOtherRequest) {
    // The cancelled request's look-up goes on in its resolver thread; the HTTP thread does not wait for it.
    const std::string name = "cancelled.slow.test";
    fake_resolver().serve(name, std::chrono::seconds(5));
    auto client = *http::make_client({}, "ua");
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::optional<http::RequestError::Kind> slow_error;
    http::Request slow;
    slow.url = "http://" + name + ":" + std::to_string(closed_port()) + "/";
    http::async_request(client, slow, asio::bind_cancellation_slot(cancel.slot(), asio::bind_executor(io, [&](auto r) {
                                          if (!r) slow_error = r.error().kind;
                                      })));
    for (int i = 0; i < 2000 && fake_resolver().seen(name).running == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(fake_resolver().seen(name).running, 1);
    cancel.emit(asio::cancellation_type::terminal);
    io.run();
    io.restart();
    EXPECT_EQ(slow_error, http::RequestError::Kind::Cancelled);

    std::optional<http::RequestError::Kind> quick_error;
    http::Request quick;
    quick.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
    http::async_request(client, quick, asio::bind_executor(io, [&](auto r) {
                            if (!r) quick_error = r.error().kind;
                        }));
    io.run();
    EXPECT_EQ(quick_error, http::RequestError::Kind::Connect);
    EXPECT_EQ(fake_resolver().seen(name).running, 1) << "the HTTP thread waited for the cancelled look-up";
}

TEST(HttpThread, StopEndsARunningTransferAndForgetsAnEndedOne) {
    asio::io_context io;
    asio::ip::tcp::acceptor silent(io, {asio::ip::address_v4::loopback(), 0});
    Probes probes(1, "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto& thread = http_thread();
    thread.stop(probes.probes.front());
    ASSERT_TRUE(probes.all_end());
    EXPECT_EQ(probes.ends.codes.front(), std::nullopt);
    thread.stop(probes.probes.front());  // no longer the thread's: nothing happens
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(probes.ends.size(), 1u);
    EXPECT_EQ(thread.transfers(), 0u);
}

TEST(HttpThread, AStopWhileTheTransferIsOnItsWayToTheThreadStopsIt) {
    // The job is stopped after it has started and before the HTTP thread has its transfer, and the thread goes
    // through a turn of its loop before the transfer arrives (a probe started after the stop has ended).
    asio::io_context io;
    asio::ip::tcp::acceptor silent(io, {asio::ip::address_v4::loopback(), 0});
    auto client = *http::make_client({}, "ua");
    http::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
    req.timeout.reset();  // only the stop can end it
    auto job = detail::make_job(client.get(), req);
    Probes turn;
    HandOverStep step([&] {
        detail::stop_job(job);
        ASSERT_TRUE(http_thread().start(turn.add("http://127.0.0.1:" + std::to_string(closed_port()) + "/")));
        turn.all_end();
    });
    Ends ends;
    std::optional<http::RequestError::Kind> error;
    detail::start_job(job, [&](vask::common::Result<http::Response, http::RequestError> r) {
        std::lock_guard lock(ends.mutex);
        if (!r) error = r.error().kind;
        ends.codes.push_back(std::nullopt);
        ends.cv.notify_all();
    });
    auto transfer = step.take(std::chrono::seconds(10));
    ASSERT_NE(transfer, nullptr);
    // A hang guard only: a lost stop leaves the transfer running for good.
    EXPECT_TRUE(ends.wait_for(1, std::chrono::seconds(10))) << "the stop was lost";
    http_thread().stop(transfer);  // (nothing to do when it has ended)
    ends.wait_for(1, std::chrono::seconds(10));
    std::lock_guard lock(ends.mutex);
    EXPECT_EQ(error, http::RequestError::Kind::Cancelled);
}

TEST(HttpThread, AClientMayGoWhileTheThreadStillHoldsTheTransferOfItsBlockingRequest) {
    // The thread lets go of a blocking request's transfer after the caller has its outcome; here it holds it
    // while it ends another transfer stopped in the same turn, and meanwhile the caller's client goes. The
    // client's pools were let go while the request ran, so the transfer is the last holder of its pool: the pool
    // goes with the transfer, on the HTTP thread.
    asio::io_context io;
    asio::ip::tcp::acceptor silent(io, {asio::ip::address_v4::loopback(), 0});
    const std::string silent_url = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
    const std::string closed_url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
    auto& thread = http_thread();
    Gate holding, following;
    Probes probes;
    auto after_request = probes.add(closed_url);
    auto holder = probes.add(closed_url);
    holder->on_end = [&] { holding.pass(); };
    auto follower = probes.add(silent_url);
    follower->on_end = [&] { following.pass(); };
    ASSERT_TRUE(thread.start(follower));

    HandOverStep step;
    auto client = *http::make_client({}, "ua");
    std::optional<http::RequestError::Kind> error;
    std::thread requester([&] {
        http::Request req;
        req.url = silent_url;
        req.timeout.reset();
        auto r = client->perform(req);
        if (!r) error = r.error().kind;
    });
    auto request = step.take(std::chrono::seconds(10));
    ASSERT_NE(request, nullptr);
    // A probe handed over after the request ends once the thread has taken the request and given it its pool.
    ASSERT_TRUE(thread.start(after_request));
    ASSERT_TRUE(probes.ends.wait_for(1, std::chrono::seconds(10)));
    // The thread lets go of the client's pools before it ends the holder, handed over after that.
    http::close_idle_connections();
    ASSERT_TRUE(thread.start(holder));
    ASSERT_TRUE(holding.reached_within(std::chrono::seconds(10)));  // the thread waits in the holder's end
    ASSERT_NE(request->pool(), nullptr);
    EXPECT_EQ(request->pool().use_count(), 1) << "the client's pools still hold the request's pool";
    CURLSH* const share = request->pool()->share();
    const std::size_t cleanups_before = share_cleanups().size();  // none of them can be of this share, alive now
    thread.stop(request);   // both stops come in one turn: the request's first
    thread.stop(follower);
    request.reset();
    holding.open();
    ASSERT_TRUE(following.reached_within(std::chrono::seconds(10)));
    requester.join();
    EXPECT_EQ(error, http::RequestError::Kind::Cancelled);
    client.reset();  // while the thread still holds the request's transfer, the last holder of its pool
    following.open();
    // The pool goes with its last transfer; curl frees it (curl_share_cleanup succeeds) only once no easy handle
    // uses it any more.
    EXPECT_EQ(share_cleanups().wait_for(share, cleanups_before, std::chrono::seconds(10)), CURLSHE_OK);
    probes.all_end();
}

TEST(HttpThread, ARequestTakenInTheTurnThatLetsGoOfThePoolsOpensAConnectionOfItsOwn) {
    // close_idle_connections and a request reach the thread while it waits in a probe's end, so that it takes
    // both in its next turn. It lets go of the pools first: the request gets a new pool, and a new connection
    // instead of the one its client's earlier request left idle.
    ReplyServer server([](std::string_view) { return kavo_http_test::response(200, "ok"); });
    auto client = *http::make_client({}, "ua");
    http::Request req;
    req.url = server.url();
    ASSERT_TRUE(client->perform(req).ok());
    ASSERT_EQ(server.opened_connections(), 1u);
    Gate holding;
    Probes probes;
    auto holder = probes.add("http://127.0.0.1:" + std::to_string(closed_port()) + "/");
    holder->on_end = [&] { holding.pass(); };
    ASSERT_TRUE(http_thread().start(holder));
    ASSERT_TRUE(holding.reached_within(std::chrono::seconds(10)));
    http::close_idle_connections();
    asio::io_context io;
    std::optional<vask::common::Result<http::Response, http::RequestError>> outcome;
    http::async_request(client, req, asio::bind_executor(io, [&](auto r) { outcome.emplace(std::move(r)); }));
    holding.open();
    io.run();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->ok()) << outcome->error().message;
    EXPECT_EQ(server.opened_connections(), 2u) << "the request took over the connection left idle";
    probes.all_end();
}

TEST(HttpThread, TheThreadAndItsResolversGoByTheirOwnName) {
    // Started (unless an earlier test started it) from a thread of another name, as the connection pool's would.
    const std::string name = "named.slow.test";
    fake_resolver().serve(name, std::chrono::milliseconds(0));
    Probes probes;
    auto probe = probes.add("http://" + name + ":" + std::to_string(closed_port()) + "/", name);
    std::string ended_on;
    probe->on_end = [&] { ended_on = this_thread_name(); };  // on the HTTP thread
    std::thread starter([&] {
        pthread_setname_np(pthread_self(), "kavo starter");
        EXPECT_TRUE(http_thread().start(probe));
    });
    starter.join();
    ASSERT_TRUE(probes.all_end());
    EXPECT_EQ(ended_on, "kavo http");
    EXPECT_EQ(fake_resolver().seen(name).thread, "kavo http");  // curl's resolver thread, started by it
    std::size_t listed = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        listed += line == "kavo http" ? 1 : 0;
    }
    EXPECT_GE(listed, 1u);
}

}  // namespace
