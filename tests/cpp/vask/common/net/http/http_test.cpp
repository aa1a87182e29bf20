#include "vask/common/net/http/http.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/ip/address.hpp>

#include "reply_server.h"
#include "vask/common/async/runtime.h"
#include "vask/common/log.h"
#include "vask/common/net/http/http_thread.h"

namespace http = vask::common::http;
namespace log_ = vask::common::log;
using kavo_http_test::ReplyServer;

namespace {

class CapturingSink : public log_::Sink {
public:
    explicit CapturingSink(log_::Level min = log_::Level::Error) : min_(min) {}
    log_::Level min_level() const override { return min_; }
    void write(log_::Level level, std::string_view target, std::string_view message) override {
        std::lock_guard lock(mutex);
        lines.push_back(std::string(log_::level_name(level)) + " " + std::string(target) + ": " + std::string(message));
    }
    std::mutex mutex;
    std::vector<std::string> lines;

private:
    log_::Level min_;
};

std::size_t process_threads() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Whether the peer closes the connection (end of stream or reset) within `limit`; what it sends is read and
// dropped.
bool peer_closes_within(asio::ip::tcp::socket& socket, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const int fd = socket.native_handle();
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[512];
        const auto n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
    }
}

http::EnvProxies env_of(const std::map<std::string, std::string>& vars) {
    return http::EnvProxies::from_env([&vars](const char* name) -> const char* {
        auto it = vars.find(name);
        return it == vars.end() ? nullptr : it->second.c_str();
    });
}

TEST(HttpNoProxy, MatchesDomainsAddressesAndRanges) {
    struct Case {
        const char* list;
        const char* host;
        bool bypass;
    };
    const std::vector<Case> cases = {
        {"example.com", "example.com", true},
        {"example.com", "api.example.com", true},
        {"example.com", "notexample.com", false},
        {".example.com", "api.example.com", true},
        {".example.com", "example.com", true},
        {"EXAMPLE.com", "Api.Example.COM", true},
        {"example.com.", "example.com", true},
        {" foo.org , example.com ", "example.com", true},
        {"foo.org,,", "example.com", false},
        {"*", "anything.at.all", true},
        {"*", "10.1.2.3", true},
        {"10.0.0.0/8", "10.1.2.3", true},
        {"10.0.0.0/8", "11.1.2.3", false},
        {"192.168.1.7", "192.168.1.7", true},
        {"192.168.1.7", "192.168.1.8", false},
        {"192.168.1.0/33", "192.168.1.1", false},
        {"::1", "[::1]", true},
        {"fd00::/8", "fd12::1", true},
        {"fd00::/8", "fe80::1", false},
        {"127.0.0.1", "localhost", false},
        {"localhost", "127.0.0.1", false},
        {"", "example.com", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::no_proxy_matches(c.list, c.host), c.bypass) << c.list << " / " << c.host;
    }
}

TEST(HttpEnvProxies, PrecedenceBySchemeAndSpelling) {
    auto p = env_of({{"ALL_PROXY", "all:1"}, {"http_proxy", "http://lower:2"}, {"HTTP_PROXY", "upper:3"}});
    EXPECT_EQ(p.proxy_for("http://a.test/x"), "http://upper:3");
    EXPECT_EQ(p.proxy_for("https://a.test/x"), "http://all:1");

    p = env_of({{"all_proxy", "socks5h://s:1080"}, {"https_proxy", "https://secure:8443"}});
    EXPECT_EQ(p.proxy_for("http://a.test/"), "socks5h://s:1080");
    EXPECT_EQ(p.proxy_for("https://a.test/"), "https://secure:8443");

    // Empty and unusable values count as unset.
    p = env_of({{"HTTP_PROXY", ""}, {"http_proxy", "lower:2"}, {"HTTPS_PROXY", "gopher://g:1"}});
    EXPECT_EQ(p.proxy_for("http://a.test/"), "http://lower:2");
    EXPECT_EQ(p.proxy_for("https://a.test/"), std::nullopt);

    // NO_PROXY beats no_proxy and applies to every scheme.
    p = env_of({{"ALL_PROXY", "all:1"}, {"NO_PROXY", "a.test"}, {"no_proxy", "b.test"}});
    EXPECT_EQ(p.proxy_for("https://a.test/"), std::nullopt);
    EXPECT_EQ(p.proxy_for("http://sub.a.test:8080/"), std::nullopt);
    EXPECT_EQ(p.proxy_for("http://b.test/"), "http://all:1");

    // Under CGI the http variables could come from a request header and are not used.
    p = env_of({{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "evil:1"}, {"HTTPS_PROXY", "good:2"}});
    EXPECT_EQ(p.proxy_for("http://a.test/"), std::nullopt);
    EXPECT_EQ(p.proxy_for("https://a.test/"), "http://good:2");
}

// The process-wide slot: one test, since its steps depend on the order. Nothing else here fills the slot, which
// stays filled for the process's life: only the test's first run (of several under --gtest_repeat) sees it empty.
TEST(HttpSharedClient, SlotIsFilledReplacedAndKeptOnFailure) {
    static bool first_run = true;
    if (std::exchange(first_run, false)) {
        EXPECT_EQ(http::shared_client(), nullptr);
    }

    ASSERT_TRUE(http::build_client({}, "first/1.0").ok());
    auto first = http::shared_client();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->user_agent(), "first/1.0");
    EXPECT_EQ(http::shared_client(), first);

    http::HttpClientOptions with_proxy;
    with_proxy.proxy = "proxy.test:3128";
    ASSERT_TRUE(http::build_client(with_proxy, "second/2.0").ok());
    auto second = http::shared_client();
    EXPECT_NE(second, first);
    EXPECT_EQ(second->proxy(), "http://proxy.test:3128");
    EXPECT_EQ(first->user_agent(), "first/1.0");  // the old handle keeps its settings
    EXPECT_EQ(first->proxy(), std::nullopt);

    auto bad = http::build_client({}, "bad\r\nX-Injected: 1");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "builder error: failed to parse header value");
    EXPECT_EQ(http::shared_client(), second);
}

TEST(HttpClientBuild, InvalidProxyIsLoggedOnceAndIgnored) {
    auto sink = std::make_shared<CapturingSink>();
    log_::set_sink(sink);
    http::HttpClientOptions options;
    options.proxy = "ftp://files.test";
    auto client = http::make_client(options, "ua");
    options.proxy = "http://[::1";
    auto client2 = http::make_client(options, "ua");
    log_::set_sink(nullptr);
    ASSERT_TRUE(client.ok() && client2.ok());
    EXPECT_EQ((*client)->proxy(), std::nullopt);
    ASSERT_EQ(sink->lines.size(), 2u);
    EXPECT_EQ(sink->lines[0].rfind("ERROR vask_common::http: ignoring invalid value for http_client.proxy (ftp://files.test); ", 0), 0u)
        << sink->lines[0];
    EXPECT_EQ(sink->lines[1].rfind("ERROR vask_common::http: ignoring invalid value for http_client.proxy (http://[::1); ", 0), 0u)
        << sink->lines[1];
}

TEST(HttpClientBuild, RefusedProxyIsLoggedWithoutItsCredentials) {
    struct Case {
        const char* proxy;
        const char* shown;
    };
    const std::vector<Case> cases = {
        {"ftp://user:s3cret@files.test:21", "ftp://***@files.test:21"},
        {"http://user:s3/cr?et#x@[::1", "http://***@[::1"},  // a password with URL delimiters in it
        {"gopher://s3cret@g.test", "gopher://***@g.test"},
    };
    for (const auto& c : cases) {
        auto sink = std::make_shared<CapturingSink>();
        log_::set_sink(sink);
        http::HttpClientOptions options;
        options.proxy = c.proxy;
        auto client = http::make_client(options, "ua");
        log_::set_sink(nullptr);
        ASSERT_EQ(sink->lines.size(), 1u) << c.proxy;
        const std::string& line = sink->lines[0];
        EXPECT_EQ(line.rfind("ERROR vask_common::http: ignoring invalid value for http_client.proxy (" +
                                 std::string(c.shown) + "); ", 0), 0u)
            << line;
        EXPECT_EQ(line.find("s3"), std::string::npos) << line;
    }
}

TEST(HttpRequest, TraceShowsOnlyTheSchemeOfCredentials) {
    auto client = http::make_client({}, "ua");
    ASSERT_TRUE(client.ok());
    auto sink = std::make_shared<CapturingSink>(log_::Level::Trace);
    log_::set_sink(sink);
    http::Request req;
    req.url = "http://127.0.0.1:1/";
    req.headers = {{"Authorization", "Bearer eyJhbGciOiJFZERTQSJ9.secret"},
                   {"proxy-authorization", "Basic dXNlcjpwYXNzd29yZA=="},
                   {"authorization", "tokenwithoutscheme"},
                   {"Cookie", "session=abcdef"},
                   {"accept", "application/json"}};
    (void)(*client)->perform(req);
    log_::set_sink(nullptr);
    std::vector<std::string> headers;
    for (const auto& l : sink->lines) {
        if (l.find(": ") != std::string::npos && l.rfind("TRACE", 0) == 0) headers.push_back(l);
        EXPECT_EQ(l.find("eyJ"), std::string::npos) << l;
        EXPECT_EQ(l.find("dXN"), std::string::npos) << l;
        EXPECT_EQ(l.find("tokenw"), std::string::npos) << l;
        EXPECT_EQ(l.find("abcdef"), std::string::npos) << l;
    }
    EXPECT_EQ(headers, (std::vector<std::string>{
                           "TRACE vask_common::http: Authorization: Bearer ***",
                           "TRACE vask_common::http: proxy-authorization: Basic ***",
                           "TRACE vask_common::http: authorization: ***",
                           "TRACE vask_common::http: Cookie: ***",
                           "TRACE vask_common::http: accept: application/json",
                       }));
}

TEST(HttpAsyncRequest, CompletesOnTheCallersExecutor) {
    auto client = http::make_client({}, "ua");
    ASSERT_TRUE(client.ok());
    asio::io_context io;
    // A port nobody listens on: the connection is refused at once.
    asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
    const auto port = probe.local_endpoint().port();
    probe.close();

    std::optional<std::thread::id> completed_on;
    std::optional<http::RequestError::Kind> kind;
    http::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    http::async_request(*client, req,
                        asio::bind_executor(io, [&](vask::common::Result<http::Response, http::RequestError> r) {
                            completed_on = std::this_thread::get_id();
                            if (!r) kind = r.error().kind;
                        }));
    io.run();
    EXPECT_EQ(completed_on, std::this_thread::get_id());
    EXPECT_EQ(kind, http::RequestError::Kind::Connect);
}

TEST(HttpAsyncRequest, CancellationAbortsAStalledRequest) {
    auto client = http::make_client({}, "ua");
    ASSERT_TRUE(client.ok());
    asio::io_context io;
    // A server that accepts and then never answers.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket held(io);
    acceptor.async_accept(held, [](std::error_code) {});

    asio::cancellation_signal cancel;
    std::optional<vask::common::Result<http::Response, http::RequestError>> result;
    http::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/stall";
    http::async_request(*client, req,
                        asio::bind_cancellation_slot(
                            cancel.slot(), asio::bind_executor(io, [&](auto r) { result.emplace(std::move(r)); })));
    asio::steady_timer timer(io, std::chrono::milliseconds(100));
    timer.async_wait([&](std::error_code) { cancel.emit(asio::cancellation_type::terminal); });
    const auto start = std::chrono::steady_clock::now();
    io.run();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().kind, http::RequestError::Kind::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The transfer itself stopped: its connection goes.
    ASSERT_TRUE(held.is_open());
    EXPECT_TRUE(peer_closes_within(held, std::chrono::seconds(10)));
}

TEST(HttpAsyncRequest, RuntimeShutdownCancelsAStalledRequestAndItsThreadEnds) {
    auto client = http::make_client({}, "ua");
    ASSERT_TRUE(client.ok());
    asio::io_context server_io;
    asio::ip::tcp::acceptor stalled(server_io, {asio::ip::address_v4::loopback(), 0});  // never answers
    http::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(stalled.local_endpoint().port()) + "/";
    req.timeout.reset();  // only the shutdown can end it
    vask::common::Runtime rt;
    auto task = rt.spawn([](std::shared_ptr<http::HttpClient> c, http::Request r)
                             -> asio::awaitable<vask::common::Result<http::Response, http::RequestError>> {
        co_return co_await http::async_request(c, r, asio::use_awaitable);
    }(*client, req));
    rt.block_on([]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
        co_await t.async_wait(asio::use_awaitable);
    }());
    EXPECT_FALSE(task.is_finished());
    // A generous limit: the point is that the transfer stops when told, not how fast.
    EXPECT_TRUE(rt.shutdown(std::chrono::seconds(30)));
    // The request's own Cancelled error reached the task (which then ended).
    auto outcome = task.try_join();
    ASSERT_TRUE(outcome.has_value() && outcome->ok());
    ASSERT_FALSE((*outcome)->ok());
    EXPECT_EQ((*outcome)->error().kind, http::RequestError::Kind::Cancelled);
    // The transfer itself stopped: the connection waiting in the listen queue has been closed by the client.
    asio::ip::tcp::socket accepted(server_io);
    stalled.accept(accepted);
    EXPECT_TRUE(peer_closes_within(accepted, std::chrono::seconds(10)));
}

TEST(HttpAsyncRequest, ManyRequestsAreInFlightAtOnceWithoutAThreadEach) {
    constexpr std::size_t kRequests = 64;
    // A server that answers no request before it holds all of them (or its hang guard gives up waiting); the first
    // reply notes how many it held then, and the process's threads.
    std::once_flag released;
    std::size_t held_at_release = 0;
    std::size_t threads_at_release = 0;
    ReplyServer* serving = nullptr;
    ReplyServer server(
        [&](std::string_view) {
            std::call_once(released, [&] {
                held_at_release = serving->requests();
                threads_at_release = process_threads();
            });
            return kavo_http_test::response(200, "ok");
        },
        {.hold = kRequests});
    serving = &server;

    auto client = *http::make_client({}, "ua");
    asio::io_context io;
    {
        // A first request (refused at once) starts whatever serves requests, so that the count below sees it.
        asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
        http::Request refused;
        refused.url = "http://127.0.0.1:" + std::to_string(probe.local_endpoint().port()) + "/";
        probe.close();
        http::async_request(client, refused, asio::bind_executor(io, [](auto) {}));
        io.run();
        io.restart();
    }
    const std::size_t threads_before = process_threads();

    std::vector<vask::common::Result<http::Response, http::RequestError>> results;
    http::Request req;
    req.url = server.url("/join");
    for (std::size_t i = 0; i < kRequests; ++i) {
        http::async_request(client, req, asio::bind_executor(io, [&](auto r) { results.push_back(std::move(r)); }));
    }
    client.reset();  // the requests keep their client alive
    io.run();

    // All were in flight at once ...
    EXPECT_EQ(held_at_release, kRequests);
    // ... without a thread for each.
    EXPECT_LE(threads_at_release, threads_before + 1) << "threads before: " << threads_before;
    ASSERT_EQ(results.size(), kRequests);
    for (const auto& r : results) {
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "ok");
    }
}

TEST(HttpRequest, ABurstOfRequestsLeavesAFewConnectionsOpen) {
    // Every request of the burst takes a connection of its own: the server answers none before it holds all.
    constexpr std::size_t kRequests = 100;
    ReplyServer server([](std::string_view) { return kavo_http_test::response(200, "ok"); }, {.hold = kRequests});
    auto client = *http::make_client({}, "ua");
    asio::io_context io;
    std::size_t ok = 0;
    http::Request req;
    req.url = server.url();
    for (std::size_t i = 0; i < kRequests; ++i) {
        http::async_request(client, req, asio::bind_executor(io, [&](auto r) { ok += r.ok() ? 1 : 0; }));
    }
    io.run();
    ASSERT_EQ(ok, kRequests);
    EXPECT_EQ(server.requests(), kRequests);
    // The client closes all but a few (a hang guard: they would stay open for good).
    constexpr auto kBound = static_cast<std::size_t>(http::detail::HttpThread::kIdleConnections);
    EXPECT_TRUE(ReplyServer::eventually([&] { return server.open_connections() <= kBound; }, std::chrono::seconds(10)))
        << server.open_connections() << " connections still open";
    // and keeps those for reuse.
    const auto open = server.open_connections();
    EXPECT_GT(open, 0u);
    auto again = client->perform(req);
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(server.open_connections(), open);
}

TEST(HttpRequest, AFinishedRequestLeavesItsConnectionForTheNextHoweverManyAreInFlight) {
    // More requesters side by side than the client keeps idle connections, each making its requests one after
    // another; the server answers each after a while, so that most of them are in flight at any time.
    constexpr std::size_t kRequesters = 3 * http::detail::HttpThread::kIdleConnections;
    constexpr std::size_t kEach = 10;
    ReplyServer server([](std::string_view) { return kavo_http_test::response(200, "ok"); },
                       {.delay = std::chrono::milliseconds(50)});
    auto client = *http::make_client({}, "ua");
    std::atomic<std::size_t> ok{0};
    std::vector<std::thread> requesters;
    for (std::size_t i = 0; i < kRequesters; ++i) {
        requesters.emplace_back([&] {
            http::Request req;
            req.url = server.url();
            for (std::size_t n = 0; n < kEach; ++n) ok += client->perform(req).ok() ? 1 : 0;
        });
    }
    for (auto& t : requesters) t.join();
    ASSERT_EQ(ok.load(), kRequesters * kEach);
    RecordProperty("connections_opened", static_cast<int>(server.opened_connections()));
    // A connection for each requester, taken over by its next request: a request never finds all connections
    // busy unless every requester has one in flight.
    EXPECT_LE(server.opened_connections(), kRequesters) << "for " << kRequesters * kEach << " requests";
}

// A short idle limit for a test's clients, while it lives.
struct ShortIdleLimit {
    explicit ShortIdleLimit(std::chrono::milliseconds limit) { http::detail::HttpThread::set_idle_limit(limit); }
    ~ShortIdleLimit() { http::detail::HttpThread::set_idle_limit(std::nullopt); }
};

// Runs `n` requests to `url` at once on `client` and waits for them; how many succeeded.
std::size_t requests_at_once(const std::shared_ptr<http::HttpClient>& client, const std::string& url, std::size_t n) {
    asio::io_context io;
    std::size_t ok = 0;
    http::Request req;
    req.url = url;
    for (std::size_t i = 0; i < n; ++i) {
        http::async_request(client, req, asio::bind_executor(io, [&](auto r) { ok += r.ok() ? 1 : 0; }));
    }
    io.run();
    return ok;
}

TEST(HttpRequest, IdleConnectionsCloseAfterTheIdleLimitAndStayWhileRequestsRun) {
    constexpr auto kLimit = std::chrono::milliseconds(300);
    ShortIdleLimit limit(kLimit);
    ReplyServer quick([](std::string_view) { return kavo_http_test::response(200, "ok"); }, {.hold = 3});
    ReplyServer slow([](std::string_view) { return kavo_http_test::response(200, "ok"); },
                     {.delay = 5 * kLimit});
    auto client = *http::make_client({}, "ua");
    ASSERT_EQ(requests_at_once(client, quick.url(), 3), 3u);
    ASSERT_EQ(quick.open_connections(), 3u);
    // A request that runs for several idle limits: the client's connections stay meanwhile, its own too.
    http::Request req;
    req.url = slow.url();
    auto r = client->perform(req);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(quick.open_connections(), 3u);
    EXPECT_EQ(slow.open_connections(), 1u);
    // Without requests they all close after the limit (a hang guard: they would stay open for good).
    const auto idle_from = std::chrono::steady_clock::now();
    EXPECT_TRUE(ReplyServer::eventually([&] { return quick.open_connections() + slow.open_connections() == 0; },
                                        std::chrono::seconds(10)))
        << quick.open_connections() + slow.open_connections() << " connections still open";
    RecordProperty("closed_after_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           std::chrono::steady_clock::now() - idle_from)
                                                           .count()));
}

TEST(HttpRequest, AConnectionLeftUnusedPastTheIdleLimitClosesWhileOthersAreInUse) {
    // The client keeps making requests to one server, never idle for the limit; the connections it opened to
    // another server go once unused for longer (a second at least: curl counts whole seconds).
    constexpr auto kLimit = std::chrono::milliseconds(500);
    ShortIdleLimit limit(kLimit);
    ReplyServer left([](std::string_view) { return kavo_http_test::response(200, "ok"); }, {.hold = 2});
    ReplyServer used([](std::string_view) { return kavo_http_test::response(200, "ok"); });
    auto client = *http::make_client({}, "ua");
    ASSERT_EQ(requests_at_once(client, left.url(), 2), 2u);
    ASSERT_EQ(left.open_connections(), 2u);
    http::Request req;
    req.url = used.url();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);  // a hang guard
    while (left.open_connections() > 0 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(client->perform(req).ok());
        std::this_thread::sleep_for(kLimit / 5);
    }
    EXPECT_EQ(left.open_connections(), 0u);
    EXPECT_EQ(used.opened_connections(), 1u) << "the connection in use was closed too";
}

TEST(HttpRequest, CloseIdleConnectionsClosesThemAtOnceAndTheOthersOnceTheirRequestsEnd) {
    // The default idle limit (well beyond the hang guards below). Two clients with two idle connections each, one
    // of them with a request running well beyond the hang guard of the other's connections.
    ReplyServer idle_server([](std::string_view) { return kavo_http_test::response(200, "ok"); }, {.hold = 2});
    ReplyServer busy_server([](std::string_view) { return kavo_http_test::response(200, "ok"); }, {.hold = 2});
    ReplyServer slow([](std::string_view) { return kavo_http_test::response(200, "ok"); },
                     {.delay = std::chrono::milliseconds(2000)});
    auto idle = *http::make_client({}, "ua");
    auto busy = *http::make_client({}, "ua");
    ASSERT_EQ(requests_at_once(idle, idle_server.url(), 2), 2u);
    ASSERT_EQ(requests_at_once(busy, busy_server.url(), 2), 2u);
    ASSERT_EQ(idle_server.open_connections() + busy_server.open_connections(), 4u);
    std::optional<vask::common::Result<http::Response, http::RequestError>> running;
    std::thread requester([&] {
        http::Request req;
        req.url = slow.url();
        running.emplace(busy->perform(req));
    });
    ASSERT_TRUE(ReplyServer::eventually([&] { return slow.requests() == 1; }, std::chrono::seconds(10)));
    const auto asked_at = std::chrono::steady_clock::now();
    http::close_idle_connections();
    // The idle client's close at once (a hang guard) ...
    EXPECT_TRUE(ReplyServer::eventually([&] { return idle_server.open_connections() == 0; }, std::chrono::seconds(1)))
        << idle_server.open_connections() << " connections still open";
    EXPECT_EQ(busy_server.open_connections(), 2u);
    RecordProperty("closed_after_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           std::chrono::steady_clock::now() - asked_at)
                                                           .count()));
    // ... the busy client's once its request has ended, which it does as it would have.
    requester.join();
    ASSERT_TRUE(running.has_value());
    ASSERT_TRUE(running->ok()) << running->error().message;
    EXPECT_TRUE(ReplyServer::eventually([&] { return busy_server.open_connections() + slow.open_connections() == 0; },
                                        std::chrono::seconds(10)))
        << busy_server.open_connections() + slow.open_connections() << " connections still open";
    // A later request opens a connection of its own.
    http::Request again;
    again.url = busy_server.url();
    EXPECT_TRUE(busy->perform(again).ok());
    EXPECT_EQ(busy_server.opened_connections(), 3u);
}

TEST(HttpRequest, RedirectsFromHttpsGoToHttpsOnly) {
    // "/" answers with the server's name; "/to/<scheme>/<port>" redirects to "/" there.
    auto reply = [](std::string name) {
        return [name](std::string_view target) {
            if (!target.starts_with("/to/")) return kavo_http_test::response(200, name);
            const auto rest = target.substr(4);
            const auto slash = rest.find('/');
            return kavo_http_test::response(302, "", "Location: " + std::string(rest.substr(0, slash)) +
                                                         "://127.0.0.1:" + std::string(rest.substr(slash + 1)) +
                                                         "/\r\n");
        };
    };
    ReplyServer plain(reply("plain"));
    ReplyServer secure(reply("secure"), {.tls = true});
    http::HttpClientOptions options;
    options.ca_file = secure.ca_file();
    auto client = *http::make_client(options, "ua");
    auto via = [](const ReplyServer& from, const std::string& scheme, const ReplyServer& to) {
        return from.url("/to/" + scheme + "/" + std::to_string(to.port()));
    };
    struct Case {
        std::string url;
        std::optional<std::string> body;  // none: the request fails
    };
    const std::vector<Case> cases = {
        {via(secure, "https", secure), "secure"},
        {via(secure, "http", plain), std::nullopt},
        {via(plain, "http", plain), "plain"},
        {via(plain, "https", secure), "secure"},
    };
    for (const auto& c : cases) {
        const std::size_t plain_before = plain.requests();
        http::Request req;
        req.url = c.url;
        auto r = client->perform(req);
        if (c.body) {
            ASSERT_TRUE(r.ok()) << c.url << ": " << r.error().message;
            EXPECT_EQ(r->body, *c.body) << c.url;
        } else {
            ASSERT_FALSE(r.ok()) << c.url << " was redirected to " << r->body;
            EXPECT_EQ(r.error().kind, http::RequestError::Kind::Other) << r.error().message;
            EXPECT_NE(r.error().message.find("Protocol \"http\" not supported"), std::string::npos)
                << r.error().message;
            EXPECT_EQ(plain.requests(), plain_before) << "the plain server was asked";
        }
    }
}

TEST(HttpRequest, TheWholeRequestIsBounded) {
    auto client = http::make_client({}, "ua");
    asio::io_context server_io;
    asio::ip::tcp::acceptor stalled(server_io, {asio::ip::address_v4::loopback(), 0});
    http::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(stalled.local_endpoint().port()) + "/";
    EXPECT_EQ(req.timeout, std::chrono::milliseconds(30000));
    req.timeout = std::chrono::milliseconds(200);
    auto r = (*client)->perform(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, http::RequestError::Kind::Timeout);
}

TEST(HttpRequest, RefusesHeaderInjection) {
    auto client = http::make_client({}, "ua");
    http::Request req;
    req.url = "http://127.0.0.1:1/";
    req.headers.push_back({"authorization", "Bearer x\r\nX-Evil: 1"});
    auto r = (*client)->perform(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, http::RequestError::Kind::Builder);
}

}  // namespace
