// The process-wide HTTP/1.1 client (in practice it carries the gateway's authorisation request).
//
// `build_client` makes a client from HttpClientOptions and a user-agent text and stores it in a process-wide
// slot; `shared_client` hands out shared references to the stored client. A replaced client lives on for as long
// as someone holds it, with its old settings.
//
// Requests run on libcurl, restricted to http and https, HTTP/1.1 only, TLS 1.2 or newer with the certificate
// verified against the system's store unless the options say otherwise. Redirects are followed (up to 10), from
// an https address to https addresses only: a redirect to http fails the request. Connections, DNS answers and
// TLS sessions are pooled per client and reused across requests (client_pools.h): a finished request leaves its
// connection to the next one however many run at once; once they are over a few stay open for reuse, and those
// close after a while without requests, or when `close_idle_connections` says so. Proxies:
// - an explicit `proxy` option applies to every request;
// - otherwise the environment is read when the client is built: HTTP_PROXY / http_proxy for http URLs,
//   HTTPS_PROXY / https_proxy for https URLs, ALL_PROXY / all_proxy for both (a scheme's own variable wins;
//   the upper-case spelling wins over the lower-case one), and NO_PROXY / no_proxy lists hosts that bypass the
//   proxy (domains match themselves and their subdomains, ".domain" subdomains only, IP addresses and CIDR
//   ranges match addresses, "*" matches everything). HTTP proxy variables are ignored when REQUEST_METHOD is
//   set (CGI), where HTTP_PROXY could come from a request header.
// https requests through an http proxy are tunnelled with CONNECT.
//
// `async_request` and `perform` run the transfer on the process-wide HTTP thread (http_thread.h), which drives every
// request at once on one curl multi handle: neither the caller's thread nor a thread per request.
// A request is bounded: 30 seconds in all unless the request says otherwise. Cancelling the awaiting task (or
// the runtime's shutdown) ends the wait at once with a Cancelled error and stops the transfer promptly.
//
// Room client use: the gateway request is
//   auto result = co_await http::async_request(client, std::move(req), asio::use_awaitable);
// from a task on the pool runtime: it neither blocks the pool thread nor outlives the runtime's shutdown.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/system_executor.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <stop_token>
#include <utility>
#include <vector>

#include "vask/common/async/completion.h"
#include "vask/common/async/context_registry.h"
#include "vask/common/async/join_error.h"
#include "vask/common/result.h"

namespace vask::common::http {

struct HttpClientOptions {
    std::optional<std::string> proxy;       // proxy URL for every request
    std::optional<bool> no_verify;          // accept every server certificate
    std::optional<bool> ignore_hostname;    // accept a certificate whose only fault is its name
    std::optional<std::string> ca_file;     // trust the CA certificates of this PEM file instead of the system's
};

struct BuildError {
    std::string message;
};

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    std::string body;
    // Whole-request limit (resolution, connection, TLS, proxy tunnel, redirects and transfer together); none
    // means no overall limit.
    std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(30);
};

struct Response {
    long status = 0;
    std::vector<Header> headers;  // of the final response, names as received
    std::string body;

    // First header with this name (case-insensitive).
    std::optional<std::string_view> header(std::string_view name) const;
};

struct RequestError {
    enum class Kind { Builder, Connect, Timeout, Tls, Proxy, Cancelled, TooLarge, Other };
    Kind kind = Kind::Other;
    std::string message;
};

// The proxy settings a client took from the environment when it was built.
struct EnvProxies {
    std::optional<std::string> http;   // for http URLs
    std::optional<std::string> https;  // for https URLs
    std::string no_proxy;              // raw NO_PROXY list

    // Reads the variables through `getenv` (the process environment by default).
    static EnvProxies from_env(const std::function<const char*(const char*)>& getenv = nullptr);
    // The proxy URL for a request to `url`, or none for a direct connection.
    std::optional<std::string> proxy_for(std::string_view url) const;
};

// Whether `host` (a name or an IP address, IPv6 with or without brackets) is excluded by a NO_PROXY list.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

namespace detail {
class Transfer;
class HttpJob;
class ThreadTransfer;
class ClientPools;
}  // namespace detail

class HttpClient {
public:
    struct Config;
    explicit HttpClient(std::shared_ptr<const Config> config);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const std::string& user_agent() const;
    // The explicit proxy in use, if any.
    const std::optional<std::string>& proxy() const;

    // Runs the request on the HTTP thread and waits for its outcome. A stop request on `stop` aborts the
    // transfer promptly (a Cancelled error), whatever it is waiting for.
    Result<Response, RequestError> perform(const Request& request, std::stop_token stop = {}) const;

private:
    friend class detail::HttpJob;
    // The request's transfer, set up and not started; a Builder error for a request that cannot be sent.
    Result<std::unique_ptr<detail::Transfer>, RequestError> prepare(const Request& request) const;

    std::shared_ptr<const Config> config_;
    // Each transfer holds them too: a pool goes after the last easy handle using it.
    std::shared_ptr<detail::ClientPools> pools_;
};

// A new reference to the stored client, or none if no client has been built yet. Never builds.
std::shared_ptr<HttpClient> shared_client();

// Builds a client and stores it in the process-wide slot, replacing the one stored before. An invalid `proxy`
// text is logged and ignored; an invalid user agent fails the build and leaves the slot unchanged.
Result<void, BuildError> build_client(const HttpClientOptions& options, const std::string& user_agent);

// Builds a client without storing it.
Result<std::shared_ptr<HttpClient>, BuildError> make_client(const HttpClientOptions& options,
                                                            const std::string& user_agent);

// Closes the idle connections of every client that has no request running now, and those of the others once
// their requests running now have ended; later requests open new ones. For when the process has no more use for
// them (the room client calls it once its last connection pool has ended). Any thread; does nothing before the
// first request.
void close_idle_connections();

namespace detail {

using RequestCallback = std::function<void(Result<Response, RequestError>)>;

// The request's transfer for the HTTP thread, set up and not started.
std::shared_ptr<HttpJob> make_job(const HttpClient* client, const Request& request);
// Starts the job's transfer; `done` gets its outcome once, on the HTTP thread (at once on the calling thread when
// the request cannot be sent, the job was stopped before, or the HTTP thread has closed).
void start_job(const std::shared_ptr<HttpJob>& job, RequestCallback done);
// Ends the job's transfer early unless it has ended (its `done` then gets Cancelled). Any thread.
void stop_job(const std::weak_ptr<HttpJob>& job);

// How a started job's transfer reaches the HTTP thread: HttpThread::start, unless a test sets a step of its own
// (which must hand the transfer over itself and say whether it was taken); nullptr restores HttpThread::start.
using HandOver = bool (*)(std::shared_ptr<ThreadTransfer> transfer);
void set_hand_over(HandOver step);

// Stops the job when the handler waiting for it goes, run or destroyed unrun (the runtime's shutdown cancels
// the parked handler; the context's destruction drops it).
class StopJobOnRelease {
public:
    explicit StopJobOnRelease(std::weak_ptr<HttpJob> job) : job_(std::move(job)) {}
    StopJobOnRelease(StopJobOnRelease&&) noexcept = default;  // leaves the source empty
    StopJobOnRelease& operator=(StopJobOnRelease&&) = delete;
    ~StopJobOnRelease() {
        if (!job_.expired()) stop_job(job_);
    }

private:
    std::weak_ptr<HttpJob> job_;
};

// Turns the parked outcome into the request's; executor and cancellation slot are the caller's.
template <class Handler>
struct RequestDone {
    Handler inner;
    StopJobOnRelease stop;

    using executor_type = asio::associated_executor_t<Handler, asio::system_executor>;
    executor_type get_executor() const noexcept { return asio::get_associated_executor(inner, asio::system_executor()); }
    using cancellation_slot_type = asio::associated_cancellation_slot_t<Handler>;
    cancellation_slot_type get_cancellation_slot() const noexcept { return asio::get_associated_cancellation_slot(inner); }

    void operator()(Result<Result<Response, RequestError>, JoinError> r) {
        if (r.ok()) {
            std::move(inner)(std::move(r).value());
        } else {
            std::move(inner)(Result<Response, RequestError>(fail(RequestError{RequestError::Kind::Cancelled, "request cancelled"})));
        }
    }
};

// Per-operation cancellation: completes the wait at once and stops the transfer.
template <class Parked>
class RequestCancel {
public:
    RequestCancel(std::weak_ptr<Parked> parked, std::weak_ptr<HttpJob> job)
        : parked_(std::move(parked)), job_(std::move(job)) {}
    void operator()(asio::cancellation_type type) {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                     asio::cancellation_type::total)) == asio::cancellation_type::none) {
            return;
        }
        if (auto parked = parked_.lock()) parked->cancel();
        stop_job(job_);
    }

private:
    std::weak_ptr<Parked> parked_;
    std::weak_ptr<HttpJob> job_;
};

}  // namespace detail

// Runs `request` on the HTTP thread and completes on the handler's executor (never inline), e.g.
//   auto result = co_await http::async_request(client, std::move(req), asio::use_awaitable);
// Cancelling the operation (per-operation cancellation) completes it at once with a Cancelled error and stops
// the transfer; so does the runtime's shutdown. The transfer keeps what it uses of the client
// (its connection pool) until it has ended.
template <class CompletionToken>
auto async_request(std::shared_ptr<HttpClient> client, Request request, CompletionToken&& token) {
    using Outcome = Result<Response, RequestError>;
    return asio::async_initiate<CompletionToken, void(Outcome)>(
        [](auto handler, std::shared_ptr<HttpClient> c, Request r) {
            using Done = detail::RequestDone<decltype(handler)>;
            using Parked = ::vask::common::detail::Completion<Done, Result<Outcome, JoinError>>;
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto job = detail::make_job(c.get(), r);
            ::vask::common::detail::ContextRegistry::Mode mode;
            auto parked = Parked::start(Done{std::move(handler), detail::StopJobOnRelease(job)}, mode);
            // Draining: already completed as cancelled; Closed: dropped with the context. Either way no transfer.
            if (mode != ::vask::common::detail::ContextRegistry::Mode::Open) return;
            if (slot.is_connected()) slot.template emplace<detail::RequestCancel<Parked>>(parked, job);
            detail::start_job(job, [parked](Outcome o) { parked->complete(Result<Outcome, JoinError>(std::move(o))); });
        },
        token, std::move(client), std::move(request));
}

}  // namespace vask::common::http
