// Gateway authorisation: one JSON-RPC "Connect" call over HTTP(S) with the room's token as bearer credential,
// whose reply carries a server token. The request goes through the process-wide HTTP client (built on first use
// with the room client's user agent) and is bounded in time; the reply is read as JSON whatever its HTTP status.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "vask/common/result.h"
#include "vask/common/url/url.h"

namespace vask::client_lib {

// Why the gateway exchange failed.
struct GatewayError {
    enum class Kind {
        InvalidAuthorization,  // "authorization contains invalid characters"
        Request,               // sending the request or reading its reply failed (the HTTP client's text)
        Client,                // the shared HTTP client could not be built (its text)
        InvalidJson,           // "gateway returned invalid json"
        InvalidResponse,       // "response is not valid"
        Remote,                // the gateway's own refusal (its message)
    };
    Kind kind = Kind::InvalidResponse;
    std::string detail;  // Request, Client, Remote

    std::string text() const;
    // Whether the failure counts as a rejection of the room's credential (an unreachable gateway does not).
    bool is_rejection() const;
};

namespace gateway {

inline constexpr std::string_view user_agent = "vask-client-lib/1.0.0";
inline constexpr std::string_view request_body =
    R"({"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}})";
// The whole exchange (connecting, sending, waiting for and reading the reply) is abandoned after this long.
inline constexpr std::chrono::milliseconds request_limit{30000};

// Posts the "Connect" call to the gateway with the authorization header value ("Bearer " and the token) and
// returns the server token from the reply. The exchange fails (a Request error) when it takes longer than
// `limit`; cancelling the awaiting task aborts the transfer.
asio::awaitable<common::Result<std::string, GatewayError>> request_token(
    common::url::Url url, std::string authorization, std::chrono::milliseconds limit = request_limit);

// Reads the body of the gateway's reply: the token of {"result": {"token": "..."}}, the message of
// {"error": {"message": "..."}}, or why it is neither.
common::Result<std::string, GatewayError> read_reply(std::string_view body);

// The gateway's reply as the TRACE log shows it: the JSON value with its kinds spelled out, every value under a
// credential-like member name ("token", "key", "password", "secret", "auth...") replaced by "<redacted>", and
// nesting below 32 levels cut short. None when the body is not JSON.
std::optional<std::string> describe_reply(std::string_view body);

// Whether a header value may be sent: visible ASCII, space and tab only.
bool valid_authorization(std::string_view value);

}  // namespace gateway
}  // namespace vask::client_lib
