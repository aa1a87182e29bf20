// The gateway's "Connect" exchange: the request, the bounded wait for its reply, the reading of the reply, and
// its logging with every credential in it redacted.
#include "vask/client_lib/connect/gateway.h"

#include <algorithm>
#include <cctype>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vask/common/found.h"
#include "vask/common/log.h"
#include "vask/common/log_target.h"
#include "vask/common/net/http/http.h"

namespace vask::client_lib {

std::string GatewayError::text() const {
    switch (kind) {
        case Kind::InvalidAuthorization: return "authorization contains invalid characters";
        case Kind::Request:
        case Kind::Client:
        case Kind::Remote: return detail;
        case Kind::InvalidJson: return "gateway returned invalid json";
        case Kind::InvalidResponse: return "response is not valid";
    }
    // Reached only for a kind value outside the listed enumerators.
    return detail;
}

// Only the two kinds that mean the gateway was never reached are exempt; a Remote refusal, bad
// JSON or a bad reply shape all count against the credential.
bool GatewayError::is_rejection() const { return kind != Kind::Request && kind != Kind::Client; }

namespace gateway {
namespace {

constexpr auto kTarget = vask::common::log_target("vask_client_lib::gateway");
constexpr const char* kRedacted = "<redacted>";

GatewayError invalid_response() { return GatewayError{GatewayError::Kind::InvalidResponse, {}}; }

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char keeps tolower defined for bytes above 0x7F.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Members whose values are credentials: never written to a log.
bool secret_member(std::string_view name) {
    const std::string n = lower(name);
    // A case-insensitive substring match: "accessToken", "API_KEY" and "Authorization" all match,
    // as does any name that merely contains one of these words.
    for (std::string_view word : {"token", "key", "password", "secret", "auth"}) {
        if (n.find(word) != std::string::npos) return true;
    }
    return false;
}

constexpr int kMaxShownDepth = 32;

// The value with its kinds spelled out: Object {"result": Object {"token": String(<redacted>)}}. Every value
// under a credential-like member name is redacted, whatever its kind.
void debug_json(const nlohmann::json& v, std::string& out, int depth = 0) {
    using common::found::string;
    // At depth 32, arrays and objects collapse to a placeholder, which bounds the output for
    // deeply nested replies; scalars at that depth are still shown.
    if (depth >= kMaxShownDepth && (v.is_array() || v.is_object())) {
        out += v.is_array() ? "Array [..]" : "Object {..}";
        return;
    }
    switch (v.type()) {
        case nlohmann::json::value_t::null: out += "Null"; break;
        case nlohmann::json::value_t::boolean: out += v.get<bool>() ? "Bool(true)" : "Bool(false)"; break;
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float: out += "Number(" + v.dump() + ")"; break;
        case nlohmann::json::value_t::string: out += "String(" + string(v.get_ref<const std::string&>()) + ")"; break;
        case nlohmann::json::value_t::array: {
            out += "Array [";
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ", ";
                first = false;
                debug_json(e, out, depth + 1);
            }
            out += "]";
            break;
        }
        case nlohmann::json::value_t::object: {
            out += "Object {";
            bool first = true;
            // nlohmann's default object type is a sorted map, so members appear in key order, not
            // in reply order.
            for (const auto& [k, e] : v.items()) {
                if (!first) out += ", ";
                first = false;
                out += string(k) + ": ";
                // The whole value is replaced, so nothing nested under a secret name is walked or
                // shown.
                if (secret_member(k)) {
                    out += kRedacted;
                } else {
                    debug_json(e, out, depth + 1);
                }
            }
            out += "}";
            break;
        }
        // Any other kind, such as binary or a discarded value, prints as "Discarded".
        default: out += "Discarded"; break;
    }
}

}  // namespace

std::optional<std::string> describe_reply(std::string_view body) {
    // With exceptions turned off, a parse error yields a discarded value instead of throwing.
    const auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    std::string shown;
    debug_json(parsed, shown);
    return shown;
}

bool valid_authorization(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // An empty value passes; any control character other than tab, and any byte above 0x7E,
        // fails.
        return u == '\t' || (u >= 0x20 && u <= 0x7E);
    });
}

common::Result<std::string, GatewayError> read_reply(std::string_view body) {
    const auto value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_discarded()) return common::fail(GatewayError{GatewayError::Kind::InvalidJson, {}});
    // The shape checks run in a lambda so each one can return early into a single result.
    return [&]() -> common::Result<std::string, GatewayError> {
        if (!value.is_object()) return common::fail(invalid_response());
        // The "error" member is checked first, so a reply that has both "error" and "result" is
        // read as a refusal.
        if (const auto error = value.find("error"); error != value.end()) {
            if (!error->is_object()) return common::fail(invalid_response());
            const auto message = error->find("message");
            if (message == error->end() || !message->is_string()) return common::fail(invalid_response());
            return common::fail(GatewayError{GatewayError::Kind::Remote, message->get<std::string>()});
        }
        const auto result = value.find("result");
        if (result == value.end() || !result->is_object()) return common::fail(invalid_response());
        const auto token = result->find("token");
        if (token == result->end() || !token->is_string()) return common::fail(invalid_response());
        // The token string is returned as given; it is not verified here.
        return token->get<std::string>();
    }();
}

asio::awaitable<common::Result<std::string, GatewayError>> request_token(common::url::Url url,
                                                                        std::string authorization,
                                                                        std::chrono::milliseconds limit) {
    namespace http = common::http;
    auto client = http::shared_client();
    // The first caller builds the process-wide client and then reads it back; if it is still
    // absent, the exchange fails as a Client error.
    if (!client) {
        auto built = http::build_client(http::HttpClientOptions{}, std::string(user_agent));
        if (!built.ok()) co_return common::fail(GatewayError{GatewayError::Kind::Client, built.error().message});
        client = http::shared_client();
        if (!client) co_return common::fail(GatewayError{GatewayError::Kind::Client, "no HTTP client"});
    }
    // Checked after the client is ready but before any bytes are sent, so a header with control
    // characters never leaves the process.
    if (!valid_authorization(authorization)) {
        co_return common::fail(GatewayError{GatewayError::Kind::InvalidAuthorization, {}});
    }

    http::Request request;
    request.method = "POST";
    request.url = url.href();
    request.headers = {{"content-type", "application/json"}, {"authorization", std::move(authorization)}};
    request.body = std::string(request_body);
    // The timeout covers the whole request, using the limit passed in.
    request.timeout = limit;

    KAVO_LOG(Debug, kTarget, "requesting token from gateway at " + url.redacted());
    auto response = co_await http::async_request(std::move(client), std::move(request), asio::use_awaitable);
    // Transport failures, timeouts included, become Request errors, which do not count as
    // rejections.
    if (!response.ok()) co_return common::fail(GatewayError{GatewayError::Kind::Request, response.error().message});
    KAVO_LOG(Trace, kTarget,
             std::string("sent request to gateway using Bearer ") + kRedacted + "; " +
                 common::found::string(request_body));

    // The reply is parsed a second time for display only when TRACE is on; read_reply below parses
    // it on its own.
    if (common::log::enabled(common::log::Level::Trace)) {
        if (auto shown = describe_reply(response->body)) {
            KAVO_LOG(Trace, kTarget, "received response from gateway; " + *shown);
        }
    }
    // The HTTP status is not checked: an error status with a JSON error body becomes a Remote
    // refusal.
    auto token = read_reply(response->body);
    if (!token.ok()) co_return common::fail(std::move(token).error());
    KAVO_LOG(Debug, kTarget,
             "received token from gateway; <" + std::to_string(token->size()) + " bytes, redacted>");
    co_return std::move(*token);
}

}  // namespace gateway
}  // namespace vask::client_lib
