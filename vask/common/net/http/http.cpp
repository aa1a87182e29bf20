#include "vask/common/net/http/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "vask/common/log.h"
#include "vask/common/log_target.h"
#include "vask/common/net/http/http_thread.h"
#include "vask/common/net/tls/tls.h"

namespace vask::common::http {
namespace {

constexpr auto kTarget = log_target("vask_common::http");
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// Visible ASCII, space and tab only: anything else could end or split the header line.
bool valid_header_value(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u < 0x7F);
    });
}

bool valid_header_name(std::string_view n) {
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
    });
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
    std::string scheme;
    std::string host;  // without IPv6 brackets, lower case
};

// Parses a URL with curl's parser; the error text when it is refused.
Result<UrlParts, std::string> parse_url(const std::string& text) {
    global_init();
    CURLU* u = curl_url();
    if (u == nullptr) return fail(std::string("out of memory"));
    UrlParts parts;
    std::string error;
    const CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) {
        error = curl_url_strerror(rc);
    } else {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) parts.scheme = lower(scheme);
        if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            std::string_view h = host;
            if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
            parts.host = lower(h);
        }
        curl_free(scheme);
        curl_free(host);
        if (parts.host.empty()) error = "empty host";
    }
    curl_url_cleanup(u);
    if (!error.empty()) return fail(std::move(error));
    return parts;
}

// A proxy text as a URL (a text without a scheme is taken as an http proxy), or why it is refused.
Result<std::string, std::string> parse_proxy(std::string_view text) {
    std::string url(trim(text));
    if (url.empty()) return fail(std::string("empty proxy URL"));
    if (url.find("://") == std::string::npos) url = "http://" + url;
    auto parts = parse_url(url);
    if (!parts) return fail(std::move(parts).error());
    static constexpr std::array<std::string_view, 6> schemes = {"http",   "https",  "socks4",
                                                                "socks4a", "socks5", "socks5h"};
    if (std::find(schemes.begin(), schemes.end(), parts->scheme) == schemes.end()) {
        return fail("unknown proxy scheme " + parts->scheme);
    }
    return url;
}

// For logs: a URL without its user name and password.
std::string redact_url(std::string_view url) {
    const auto scheme_end = url.find("://");
    const auto start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    const auto authority_end = url.find_first_of("/?#", start);
    const auto at = url.rfind('@', authority_end == std::string_view::npos ? url.size() : authority_end);
    if (at == std::string_view::npos || at < start) return std::string(url);
    return std::string(url.substr(0, start)) + "***@" + std::string(url.substr(at + 1));
}

// For logs: a text that failed to parse as a URL, with anything that may be credentials replaced. Such a text
// may hold "/", "?" or "#" inside its password, so everything up to the last "@" goes.
std::string redact_url_text(std::string_view text) {
    const auto scheme_end = text.find("://");
    const auto start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    const auto at = text.rfind('@');
    if (at == std::string_view::npos || at < start) return std::string(text);
    return std::string(text.substr(0, start)) + "***@" + std::string(text.substr(at + 1));
}

// For logs: credentials are shown as their scheme only ("Bearer ***"); cookies not at all.
std::string redact_header(const Header& h) {
    const std::string name = lower(h.name);
    if (name == "cookie") return h.name + ": ***";
    if (name != "authorization" && name != "proxy-authorization") return h.name + ": " + h.value;
    const std::string_view value = trim(h.value);
    const auto end = value.find_first_of(" \t");
    if (end == std::string_view::npos) return h.name + ": ***";
    return h.name + ": " + std::string(value.substr(0, end)) + " ***";
}

// An address as 16 bytes (IPv4 mapped into ::ffff:0:0/96) and its family's bit width.
std::optional<std::pair<std::array<std::uint8_t, 16>, int>> parse_ip(std::string_view text) {
    std::string s(text);
    if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
    std::array<std::uint8_t, 16> out{};
    in_addr v4{};
    if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
        out[10] = 0xFF;
        out[11] = 0xFF;
        std::memcpy(out.data() + 12, &v4, 4);
        return std::make_pair(out, 32);
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
        std::memcpy(out.data(), &v6, 16);
        return std::make_pair(out, 128);
    }
    return std::nullopt;
}

bool ip_entry_matches(std::string_view entry, const std::array<std::uint8_t, 16>& host, int host_bits) {
    const auto slash = entry.find('/');
    const auto addr = parse_ip(entry.substr(0, slash));
    if (!addr || addr->second != host_bits) return false;
    int prefix = host_bits;
    if (slash != std::string_view::npos) {
        const std::string digits(entry.substr(slash + 1));
        if (digits.empty() || digits.size() > 3 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return false;
        prefix = std::atoi(digits.c_str());
        if (prefix > host_bits) return false;
    }
    // Compare the first `prefix` bits of the family's own part of the 16 bytes.
    const int offset_bits = 128 - host_bits;
    const int total = offset_bits + prefix;
    for (int bit = 0; bit < total; ++bit) {
        const int byte = bit / 8;
        const int mask = 0x80 >> (bit % 8);
        if ((host[byte] & mask) != (addr->first[byte] & mask)) return false;
    }
    return true;
}

bool domain_entry_matches(std::string_view entry, std::string_view host) {
    if (entry == host) return true;
    if (entry.front() == '.') return entry.substr(1) == host || (host.size() > entry.size() && host.ends_with(entry));
    return host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.';
}

const char* env_value(const std::function<const char*(const char*)>& getenv, const char* name) {
    const char* v = getenv ? getenv(name) : std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

// The first of the two spellings that is set and holds a usable proxy URL.
std::optional<std::string> env_proxy(const std::function<const char*(const char*)>& getenv, const char* upper,
                                     const char* lower_name) {
    for (const char* name : {upper, lower_name}) {
        if (const char* v = env_value(getenv, name)) {
            auto url = parse_proxy(v);
            if (url) return *url;
            KAVO_LOG(Debug, kTarget, std::string("ignoring ") + name + ": " + url.error());
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
    const std::string wanted = lower(name);
    for (const auto& h : headers) {
        if (lower(h.name) == wanted) return std::string_view(h.value);
    }
    return std::nullopt;
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view host_text) {
    std::string host = lower(host_text);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (!host.empty() && host.back() == '.') host.pop_back();
    const auto ip = parse_ip(host);
    while (!no_proxy.empty()) {
        const auto comma = no_proxy.find(',');
        std::string entry = lower(trim(no_proxy.substr(0, comma)));
        no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (ip) {
            if (ip_entry_matches(entry, ip->first, ip->second)) return true;
            continue;
        }
        if (!entry.empty() && entry.back() == '.') entry.pop_back();
        if (!entry.empty() && domain_entry_matches(entry, host)) return true;
    }
    return false;
}

EnvProxies EnvProxies::from_env(const std::function<const char*(const char*)>& getenv) {
    EnvProxies p;
    const auto all = env_proxy(getenv, "ALL_PROXY", "all_proxy");
    p.https = env_proxy(getenv, "HTTPS_PROXY", "https_proxy");
    if (!p.https) p.https = all;
    if (env_value(getenv, "REQUEST_METHOD") != nullptr) {
        // Under CGI, HTTP_PROXY may have been set from a client's "Proxy:" request header.
        if (env_value(getenv, "HTTP_PROXY") || env_value(getenv, "http_proxy")) {
            KAVO_LOG(Warn, kTarget, "HTTP_PROXY environment variable ignored in CGI");
        }
    } else {
        p.http = env_proxy(getenv, "HTTP_PROXY", "http_proxy");
    }
    if (!p.http) p.http = all;
    if (const char* np = env_value(getenv, "NO_PROXY")) {
        p.no_proxy = np;
    } else if (const char* lp = env_value(getenv, "no_proxy")) {
        p.no_proxy = lp;
    }
    return p;
}

std::optional<std::string> EnvProxies::proxy_for(std::string_view url) const {
    if (!http && !https) return std::nullopt;
    auto parts = parse_url(std::string(url));
    if (!parts) return std::nullopt;
    const auto& proxy = parts->scheme == "https" ? https : parts->scheme == "http" ? http : std::nullopt;
    if (!proxy) return std::nullopt;
    if (no_proxy_matches(no_proxy, parts->host)) return std::nullopt;
    return proxy;
}

// ---------------------------------------------------------------------------------------------------------------

struct HttpClient::Config {
    std::string user_agent;
    std::optional<std::string> ca_file;
    std::optional<std::string> proxy;
    EnvProxies env;
    tls::ClientConfig tls;
};

HttpClient::HttpClient(std::shared_ptr<const Config> config)
    : config_(std::move(config)), pools_(std::make_shared<detail::ClientPools>()) {}

HttpClient::~HttpClient() = default;

const std::string& HttpClient::user_agent() const { return config_->user_agent; }
const std::optional<std::string>& HttpClient::proxy() const { return config_->proxy; }

namespace {

RequestError::Kind classify(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
            return RequestError::Kind::Connect;
        case CURLE_OPERATION_TIMEDOUT:
            return RequestError::Kind::Timeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return RequestError::Kind::Tls;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_PROXY:
            return RequestError::Kind::Proxy;
        default:
            return RequestError::Kind::Other;
    }
}

// Where a request to `url` goes first (through `proxy`, when there is one): "host:port", and whether curl has to
// look that host up (it is not an IP address); an empty hop when it cannot be told.
struct FirstHop {
    std::string hop;
    bool lookup = false;
};

FirstHop first_hop(const std::string& url, const std::optional<std::string>& proxy) {
    CURLU* u = curl_url();
    if (u == nullptr) return {};
    FirstHop out;
    if (curl_url_set(u, CURLUPART_URL, (proxy ? *proxy : url).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            out.hop = lower(host) + ":" + port;
            out.lookup = !parse_ip(host);
        }
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return out;
}

}  // namespace

namespace detail {

// One request's easy handle, set up by HttpClient::prepare, with what the transfer collects. It holds its client's
// pools, and the pool it uses: curl can free a pool only once no easy handle uses it, and the client may go before
// the transfer.
class Transfer {
public:
    explicit Transfer(std::shared_ptr<ClientPools> client_pools) : pools(std::move(client_pools)) {}
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        if (easy != nullptr) curl_easy_cleanup(easy);  // before the pool, which the member below may free
        curl_slist_free_all(header_list);
    }

    // See ThreadTransfer::use_pool. Look-ups are shared through the pool's DNS cache, so the key names the pool.
    void use_pool(std::shared_ptr<ClientPool> given) {
        if (given->share() != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, given->share());
        if (!lookup_key.empty()) {
            lookup_key = std::to_string(reinterpret_cast<std::uintptr_t>(given.get())) + " " + lookup_key;
        }
        pool = std::move(given);
    }

    // The request's result once the transfer has ended: `code` is curl's, none when it was stopped first; `text`
    // is curl's text on a failure (see ThreadTransfer::finished).
    Result<Response, RequestError> outcome(std::optional<CURLcode> code, const std::string& text) {
        const CURLcode rc = code.value_or(CURLE_ABORTED_BY_CALLBACK);
        if (rc != CURLE_OK) {
            RequestError e;
            if (too_large) {
                e.kind = RequestError::Kind::TooLarge;
                e.message = "response body larger than " + std::to_string(kMaxBody) + " bytes";
            } else if (!code) {
                e.kind = RequestError::Kind::Cancelled;
                e.message = "request cancelled";
            } else {
                e.kind = classify(rc);
                e.message = std::string("error sending request for url (") + shown_url + "): " + curl_easy_strerror(rc);
                if (!text.empty()) e.message += ": " + text;
            }
            KAVO_LOG(Debug, kTarget, method + " " + shown_url + " failed: " + e.message);
            return fail(std::move(e));
        }
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        response.status = status;
        KAVO_LOG(Debug, kTarget, method + " " + shown_url + " -> " + std::to_string(status));
        return std::move(response);
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const std::size_t n = size * count;
        if (t->response.body.size() + n > kMaxBody) {
            t->too_large = true;
            return 0;
        }
        t->response.body.append(data, n);
        return n;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const std::size_t n = size * count;
        const std::string_view line(data, n);
        if (line.starts_with("HTTP/")) {
            t->response.headers.clear();  // a new response: interim, proxy CONNECT or redirect before it
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            t->response.headers.push_back({std::string(trim(line.substr(0, colon))),
                                           std::string(trim(line.substr(colon + 1)))});
        }
        return n;
    }

    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    std::string method;
    std::string shown_url;
    std::string lookup_key;  // see ThreadTransfer::lookup_key
    std::string first_hop;   // see ThreadTransfer::first_hop
    Response response;
    bool too_large = false;
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::shared_ptr<ClientPools> pools;
    std::shared_ptr<ClientPool> pool;
};

}  // namespace detail


Result<std::unique_ptr<detail::Transfer>, RequestError> HttpClient::prepare(const Request& request) const {
    global_init();
    for (const auto& h : request.headers) {
        if (!valid_header_name(h.name) || !valid_header_value(h.value)) {
            return fail(RequestError{RequestError::Kind::Builder, "builder error: invalid header " + h.name});
        }
    }
    if (!valid_header_name(request.method)) {
        return fail(RequestError{RequestError::Kind::Builder, "builder error: invalid method"});
    }

    auto t = std::make_unique<detail::Transfer>(pools_);
    t->easy = curl_easy_init();
    if (t->easy == nullptr) return fail(RequestError{RequestError::Kind::Other, "unable to create a request"});
    CURL* easy = t->easy;
    t->method = request.method;
    t->shown_url = redact_url(request.url);
    for (const auto& h : request.headers) {
        // "Name:" with an empty value would remove a header in curl; "Name;" sends it empty.
        const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        t->header_list = curl_slist_append(t->header_list, line.c_str());
    }

    std::optional<std::string> proxy = config_->proxy ? config_->proxy : config_->env.proxy_for(request.url);
    auto hop = first_hop(request.url, proxy);
    if (hop.lookup) t->lookup_key = hop.hop;
    t->first_hop = std::move(hop.hop);

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // From an https address, redirects are followed to https only: the reply may carry credentials, which must
    // not travel in clear. A redirect elsewhere fails the transfer with curl's error.
    const auto parts = parse_url(request.url);
    const bool plain = parts && parts->scheme == "http";
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, plain ? "http,https" : "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A transfer stopped during a name look-up leaves the resolver's thread to end on its own instead of
    // waiting for it.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, config_->user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->header_list);
    // The pool (CURLOPT_SHARE) is the HTTP thread's choice. A connection left unused in it past the idle limit is
    // closed when this transfer looks for one.
    const auto idle_limit = std::chrono::ceil<std::chrono::seconds>(detail::HttpThread::idle_limit()).count();
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<long long>(idle_limit, 1)));
    // Our own proxy choice always wins: curl must not consult the environment by itself.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    tls::apply_to_curl(easy, config_->tls);
    if (config_->ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, config_->ca_file->c_str());
    if (request.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.method != "GET" && request.method != "HEAD") {
        // Copied: the transfer may outlive the request it was made from.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.body.data());
    }
    if (request.method == "HEAD") curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    if (request.timeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &detail::Transfer::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &detail::Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());

    KAVO_LOG(Debug, kTarget,
             request.method + " " + t->shown_url + (proxy ? " via proxy " + redact_url(*proxy) : std::string()));
    if (log::enabled(log::Level::Trace)) {
        for (const auto& h : request.headers) KAVO_LOG(Trace, kTarget, redact_header(h));
    }
    return t;
}

// ---------------------------------------------------------------------------------------------------------------

namespace detail {

namespace {
std::atomic<HandOver> hand_over_step{nullptr};
}  // namespace

void set_hand_over(HandOver step) { hand_over_step.store(step); }

// An asynchronous request: its transfer on the HTTP thread, and where its outcome goes.
class HttpJob final : public ThreadTransfer, public std::enable_shared_from_this<HttpJob> {
public:
    // The client is used here only: the transfer holds what it needs of it (its pool).
    HttpJob(const HttpClient* client, const Request& request) {
        if (client == nullptr) {
            error_ = RequestError{RequestError::Kind::Other, "no HTTP client"};
            return;
        }
        if (request.timeout) deadline_ = std::chrono::steady_clock::now() + *request.timeout;
        auto prepared = client->prepare(request);
        if (prepared) {
            transfer_ = std::move(*prepared);
        } else {
            error_ = std::move(prepared).error();
        }
    }

    CURL* easy() const override { return transfer_->easy; }
    const std::string& lookup_key() const override { return transfer_->lookup_key; }
    const std::shared_ptr<ClientPools>& pools() const override { return transfer_->pools; }
    const std::string& first_hop() const override { return transfer_->first_hop; }
    void use_pool(std::shared_ptr<ClientPool> pool) override { transfer_->use_pool(std::move(pool)); }
    const std::shared_ptr<ClientPool>& pool() const override { return transfer_->pool; }
    std::optional<std::chrono::steady_clock::time_point> deadline() const override { return deadline_; }
    std::string error_text() const override { return transfer_->errbuf; }

    void finished(std::optional<CURLcode> code, const std::string& text) override {
        RequestCallback done;
        {
            std::lock_guard lock(mutex_);
            if (state_ == State::Done) return;
            state_ = State::Done;
            done = std::move(done_);
        }
        done(transfer_->outcome(code, text));
    }

    void start(RequestCallback done) {
        std::unique_lock lock(mutex_);
        if (state_ != State::New) {
            lock.unlock();
            done(fail(RequestError{RequestError::Kind::Cancelled, "request cancelled"}));
            return;
        }
        if (error_) {
            state_ = State::Done;
            lock.unlock();
            done(fail(std::move(*error_)));
            return;
        }
        done_ = std::move(done);
        state_ = State::HandingOver;
        lock.unlock();
        // Unlocked: the thread may end the transfer (and call `finished`) before this returns.
        const HandOver step = hand_over_step.load();
        const bool taken = step != nullptr ? step(shared_from_this()) : HttpThread::instance().start(shared_from_this());
        if (!taken) {
            finished(std::nullopt, {});
            return;
        }
        lock.lock();
        const bool stop_now = state_ == State::StopWhenHandedOver;
        if (state_ == State::HandingOver || stop_now) state_ = State::Started;
        lock.unlock();
        // A stop that came during the hand-over: the thread knows the transfer now.
        if (stop_now) HttpThread::instance().stop(shared_from_this());
    }

    void stop() {
        std::unique_lock lock(mutex_);
        if (state_ == State::New) {
            state_ = State::Stopped;
        } else if (state_ == State::HandingOver) {
            state_ = State::StopWhenHandedOver;  // the thread may not have it yet: `start` passes it on
        } else if (state_ == State::Started) {
            lock.unlock();
            HttpThread::instance().stop(shared_from_this());
        }
    }

private:
    // New -> HandingOver -> Started -> Done; Stopped: stopped before it started; StopWhenHandedOver: stopped
    // while on its way to the HTTP thread.
    enum class State { New, HandingOver, StopWhenHandedOver, Started, Stopped, Done };

    std::unique_ptr<Transfer> transfer_;
    std::optional<RequestError> error_;   // the request cannot be sent
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::mutex mutex_;
    State state_ = State::New;
    RequestCallback done_;
};

std::shared_ptr<HttpJob> make_job(const HttpClient* client, const Request& request) {
    return std::make_shared<HttpJob>(client, request);
}

void start_job(const std::shared_ptr<HttpJob>& job, RequestCallback done) { job->start(std::move(done)); }

void stop_job(const std::weak_ptr<HttpJob>& job) {
    if (auto j = job.lock()) j->stop();
}

}  // namespace detail

Result<Response, RequestError> HttpClient::perform(const Request& request, std::stop_token stop) const {
    // The transfer holds the client's pool itself: the HTTP thread may let go of it after this call has returned,
    // and the client may be gone by then.
    auto job = detail::make_job(this, request);
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Result<Response, RequestError>> outcome;
    detail::start_job(job, [&](Result<Response, RequestError> r) {
        std::lock_guard lock(mutex);
        outcome.emplace(std::move(r));
        cv.notify_all();
    });
    std::stop_callback on_stop(stop, [weak = std::weak_ptr<detail::HttpJob>(job)] { detail::stop_job(weak); });
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return outcome.has_value(); });
    return std::move(*outcome);
}

// ---------------------------------------------------------------------------------------------------------------

namespace {
std::shared_mutex slot_lock;
std::shared_ptr<HttpClient> slot;
}  // namespace

Result<std::shared_ptr<HttpClient>, BuildError> make_client(const HttpClientOptions& options,
                                                            const std::string& user_agent) {
    global_init();
    auto config = std::make_shared<HttpClient::Config>();
    config->tls = tls::client_config({"http/1.1"}, options.no_verify.value_or(false),
                                     options.ignore_hostname.value_or(false));
    std::optional<BuildError> error;
    if (!valid_header_value(user_agent)) error = BuildError{"builder error: failed to parse header value"};
    config->user_agent = user_agent;
    config->ca_file = options.ca_file;
    if (options.proxy) {
        auto url = parse_proxy(*options.proxy);
        if (url) {
            config->proxy = std::move(*url);
        } else {
            KAVO_LOG(Error, kTarget,
                     "ignoring invalid value for http_client.proxy (" + redact_url_text(*options.proxy) + "); " +
                         url.error());
        }
    }
    if (error) return fail(std::move(*error));
    config->env = EnvProxies::from_env();
    return std::make_shared<HttpClient>(std::move(config));
}

std::shared_ptr<HttpClient> shared_client() {
    std::shared_lock lock(slot_lock);
    return slot;
}

void close_idle_connections() {
    if (auto* thread = detail::HttpThread::if_started()) thread->let_go_of_pools();
}

Result<void, BuildError> build_client(const HttpClientOptions& options, const std::string& user_agent) {
    auto client = make_client(options, user_agent);
    if (!client) return fail(std::move(client).error());
    std::shared_ptr<HttpClient> previous;
    {
        std::unique_lock lock(slot_lock);
        previous = std::exchange(slot, std::move(*client));
    }
    return {};  // the previous client is released outside the lock
}

}  // namespace vask::common::http
