// The connect attempt: the server step, the gateway step, and the pool and join requests in between.
#include "vask/client_lib/connect/connect.h"

#include "vask/client_lib/connect/connect_success.h"
#include "vask/client_lib/connection/join_error.h"
#include "vask/client_lib/pool_command.h"
#include "vask/common/log.h"

namespace vask::client_lib::connect {

namespace {

using common::auth::Audience;

// A failure with the counters as they stand (a rejection counted first).
common::Err<ConnectFailure> failure(ConnectState& state, std::string message, bool rejection) {
    // Callers pass rejection for failures that blame the credential or the join itself; the
    // returned counters already include this failure, so a first rejection reports rejections as
    // 1.
    if (rejection) ++state.rejections;
    return common::fail(ConnectFailure{std::move(message), state.attempts, state.rejections});
}

}  // namespace

std::optional<ConnectionKey> server_address(const ConnectState& state) {
    const SharedToken token = state.credentials->current();
    const auto& claims = token->claims;
    std::optional<common::url::Url> address = claims.server_url();
    // After three direct tries with one token, a token that is also valid for the gateway skips
    // the server step, so the loop asks the gateway for a new token; the counter is reset on each
    // successful join and each gateway refresh.
    if (state.direct_attempts >= 3 && claims.has_audience(Audience::Gateway, true)) return std::nullopt;
    if (!address && state.gateway) {
        KAVO_LOG(Debug, log_target,
                 "no address found in token claims; using '" + state.gateway->redacted() + "' as fallback");
        // The gateway URL stands in as the server address only when the token names none.
        address = *state.gateway;
    }
    // A direct attempt needs an address, a cid claim and the Sfu audience; lacking any of them,
    // the attempt goes to the gateway step.
    if (!address || !claims.cid || !claims.has_audience(Audience::Sfu, false)) return std::nullopt;
    return ConnectionKey{std::move(*address), *claims.cid};
}

std::optional<common::url::Url> gateway_url(const ConnectState& state) {
    if (!state.gateway) return std::nullopt;
    if (!state.credentials->current()->claims.has_audience(Audience::Gateway, true)) return std::nullopt;
    return state.gateway;
}

asio::awaitable<common::Result<void, GatewayError>> refresh_from_gateway(Credentials& credentials,
                                                                        common::url::Url url,
                                                                        std::chrono::milliseconds limit) {
    const std::string authorization = "Bearer " + credentials.current()->token;
    auto token = co_await gateway::request_token(std::move(url), authorization, limit);
    if (!token.ok()) co_return common::fail(std::move(token).error());
    auto parsed = common::auth::verify(std::move(*token));
    if (!parsed.ok()) co_return common::fail(GatewayError{GatewayError::Kind::InvalidResponse, {}});
    auto shared = std::make_shared<const common::auth::ParsedToken>(std::move(*parsed));
    credentials.replace(Credential::make(std::move(shared), common::auth::UtcTime::now()));
    co_return common::Result<void, GatewayError>();
}

asio::awaitable<std::optional<Connection>> get_connection(const WeakPoolContext& pool, ConnectionKey key) {
    auto [reply, answer] = common::make_oneshot<Connection>();
    {
        // The pool context is locked only inside this block, so the attempt does not keep the pool
        // alive while it waits for the answer.
        auto context = pool.lock();
        if (!context) co_return std::nullopt;
        if (!context->send(PoolCommand{PoolCommand::GetConnection{std::move(key), std::move(reply)}})) {
            co_return std::nullopt;
        }
    }
    co_return co_await answer.recv();
}

asio::awaitable<common::Result<ConnectSuccess, ConnectFailure>> connect(ConnectState& state) {
    ++state.attempts;
    // The token this pass joins with; after a gateway refresh it becomes the fresh token, and
    // comparing claims against it stops the loop when the gateway keeps handing out an equivalent
    // token.
    SharedToken previous = state.credentials->current();
    for (;;) {
        // Server step.
        if (auto key = server_address(state)) {
            ++state.direct_attempts;
            KAVO_LOG(Debug, log_target, "connecting to sfu; attempt: " + std::to_string(state.direct_attempts));
            auto connection = co_await get_connection(state.pool, std::move(*key));
            // A vanished or closed pool ends the attempt and counts as a rejection.
            if (!connection) co_return failure(state, ConnectionPoolClosedError::text, true);

            auto reply = connection->join_room(previous->token, state.state);
            auto joined = co_await reply.recv();
            if (joined && joined->ok()) {
                // A successful join resets all three counters, so the next reconnect starts from
                // zero.
                state.attempts = 0;
                state.direct_attempts = 0;
                state.rejections = 0;
                co_return ConnectSuccess{std::move(*connection), std::move(*joined).value()};
            }
            if (joined) {
                const JoinError& error = joined->error();
                // Invalid and Message join errors end the attempt as rejections at once; other
                // kinds fall through to the status check.
                if (error.kind == JoinError::Kind::Invalid || error.kind == JoinError::Kind::Message) {
                    co_return failure(state, error.text(), true);
                }
            }
            // Closed, an I/O failure or no answer: the connection's own end explains it, if it has ended.
            const ConnectionStatus status = connection->status();
            // A closed connection ends the attempt but is not counted as a rejection.
            if (status.is_closed()) co_return failure(state, status.text, false);
            // Otherwise the join ended without a reason: a fresh token from the gateway may help.
        }

        // Gateway step.
        auto url = gateway_url(state);
        // Reached with no usable gateway, either because none is configured or because the token
        // lacks the gateway audience.
        if (!url) co_return failure(state, "token got rejected", true);
        KAVO_LOG(Debug, log_target, "connecting to gateway for authorization");
        auto refreshed = co_await refresh_from_gateway(*state.credentials, std::move(*url), state.gateway_limit);
        if (!refreshed.ok()) {
            const GatewayError& error = refreshed.error();
            // Request and Client errors (an unreachable gateway or no HTTP client) are not counted
            // as rejections; every other kind is.
            co_return failure(state, error.text(), error.is_rejection());
        }
        // A new token gets three fresh direct attempts before the gateway is asked again.
        state.direct_attempts = 0;
        SharedToken fresh = state.credentials->current();
        // A refresh that returns the same claims as the previous token fails here instead of
        // looping back to the same server with the same outcome.
        if (fresh->claims.eq(previous->claims)) co_return failure(state, "received similar token", false);
        previous = std::move(fresh);
    }
}

}  // namespace vask::client_lib::connect
