// The process-wide HTTP/1.1 client (in practice it carries the gateway's authorisation request).
//
// `build_client` makes a client from HttpClientOptions and a user-agent text and stores it in a process-wide
// slot; `shared_client` hands out shared references to the stored client. A replaced client lives on for as long
// as someone holds it, with its old settings.
//
// Requests run on libcurl, restricted to http and https, HTTP/1.1 only, TLS 1.2 or newer with the certificate
// verified against the system's store unless the options say otherwise. Connections, DNS answers and TLS
// sessions are pooled per client and reused across requests. Proxies:
// - an explicit `proxy` option applies to every request;
// - otherwise the environment is read when the client is built: HTTP_PROXY / http_proxy for http URLs,
//   HTTPS_PROXY / https_proxy for https URLs, ALL_PROXY / all_proxy for both (a scheme's own variable wins;
//   the upper-case spelling wins over the lower-case one), and NO_PROXY / no_proxy lists hosts that bypass the
//   proxy (domains match themselves and their subdomains, ".domain" subdomains only, IP addresses and CIDR
//   ranges match addresses, "*" matches everything). HTTP proxy variables are ignored when REQUEST_METHOD is
//   set (CGI), where HTTP_PROXY could come from a request header.
// https requests through an http proxy are tunnelled with CONNECT.
//
// `async_request` runs the transfer on the blocking pool of the caller's execution context (async/blocking_pool.h),
// never on the caller's thread, and a request is bounded: 30 seconds in all unless the request says otherwise.
// Cancelling the awaiting task (or the runtime's shutdown) ends the wait at once with a Cancelled error and stops
// the transfer promptly; the pool thread then only cleans up.
//
// Room client use: the gateway request is
//   auto result = co_await http::async_request(client, std::move(req), asio::use_awaitable);
// from a task on the pool runtime: it neither blocks the pool thread nor outlives the runtime's shutdown by
// more than its bounded wait for blocking threads.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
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

#include "vask/common/async/blocking_pool.h"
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

    // Runs the request on the calling thread. A stop request on `stop` aborts the transfer promptly (a Cancelled
    // error), whatever it is waiting for.
    Result<Response, RequestError> perform(const Request& request, std::stop_token stop = {}) const;

    struct Shared;

private:
    std::shared_ptr<const Config> config_;
    std::unique_ptr<Shared> shared_;
};

// A new reference to the stored client, or none if no client has been built yet. Never builds.
std::shared_ptr<HttpClient> shared_client();

// Builds a client and stores it in the process-wide slot, replacing the one stored before. An invalid `proxy`
// text is logged and ignored; an invalid user agent fails the build and leaves the slot unchanged.
Result<void, BuildError> build_client(const HttpClientOptions& options, const std::string& user_agent);

// Builds a client without storing it.
Result<std::shared_ptr<HttpClient>, BuildError> make_client(const HttpClientOptions& options,
                                                            const std::string& user_agent);

namespace detail {
// Turns the blocking pool's outcome into the request's; executor and cancellation slot are the caller's.
template <class Handler>
struct RequestDone {
    Handler inner;

    using executor_type = asio::associated_executor_t<Handler, asio::system_executor>;
    executor_type get_executor() const noexcept { return asio::get_associated_executor(inner, asio::system_executor()); }
    using cancellation_slot_type = asio::associated_cancellation_slot_t<Handler>;
    cancellation_slot_type get_cancellation_slot() const noexcept { return asio::get_associated_cancellation_slot(inner); }

    void operator()(Result<Result<Response, RequestError>, JoinError> r) {
        if (r.ok()) {
            std::move(inner)(std::move(r).value());
        } else if (r.error().is_cancelled()) {
            std::move(inner)(Result<Response, RequestError>(fail(RequestError{RequestError::Kind::Cancelled, "request cancelled"})));
        } else {
            std::move(inner)(Result<Response, RequestError>(fail(RequestError{RequestError::Kind::Other, "request failed"})));
        }
    }
};
}  // namespace detail

// Runs `request` on the blocking pool of the completion handler's execution context and completes on the
// handler's executor, e.g.
//   auto result = co_await http::async_request(client, std::move(req), asio::use_awaitable);
// Cancelling the operation (per-operation cancellation) completes it at once with a Cancelled error and stops
// the transfer. The pool thread keeps the client alive until the transfer has ended.
template <class CompletionToken>
auto async_request(std::shared_ptr<HttpClient> client, Request request, CompletionToken&& token) {
    using Outcome = Result<Response, RequestError>;
    return asio::async_initiate<CompletionToken, void(Outcome)>(
        [](auto handler, std::shared_ptr<HttpClient> c, Request r) {
            auto transfer = [c = std::move(c), r = std::move(r)](std::stop_token stop) { return c->perform(r, stop); };
            spawn_blocking(std::move(transfer), detail::RequestDone<decltype(handler)>{std::move(handler)});
        },
        token, std::move(client), std::move(request));
}

}  // namespace vask::common::http
