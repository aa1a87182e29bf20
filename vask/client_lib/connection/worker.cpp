#include "vask/client_lib/connection/worker.h"

#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "vask/client_lib/connection/datagrams.h"
#include "vask/client_lib/connection/incoming_streams.h"
#include "vask/client_lib/connection/main_stream.h"
#include "vask/client_lib/connection/pool_error.h"
#include "vask/client_lib/connection/shared.h"
#include "vask/client_lib/connection/transport.h"
#include "vask/common/async/blocking_pool.h"
#include "vask/common/async/join_handle.h"
#include "vask/common/async/select.h"
#include "vask/common/log.h"
#include "vask/common/net/h3/frame.h"
#include "vask/common/net/quic/connect.h"
#include "vask/common/random.h"
#include "vask/common/session/client_path.h"
#include "vask/common/session/request.h"
#include "vask/common/session/uni_streams.h"

namespace vask::client_lib::worker {

using vask::common::Bytes;
using vask::common::BytesMut;
using vask::common::Result;
using vask::common::fail;
using vask::common::session::SetupError;
using vask::common::quic::ConnectionError;
using vask::common::quic::ConnectError;
using vask::common::rpc::IoError;
using vask::common::rpc::RpcError;

namespace {

constexpr std::uint64_t close_code = 0;
constexpr const char* close_reason = "bye";

ConnectionError timed_out() { return ConnectionError{ConnectionError::Kind::TimedOut, 0, ""}; }
ConnectionError locally_closed() { return ConnectionError{ConnectionError::Kind::LocallyClosed, 0, ""}; }

// ---------------------------------------------------------------------------------------------------------------
// Opening the QUIC connection

// The host as the resolver takes it: an IPv6 literal without its brackets.
std::string resolver_host(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// Resolves on the blocking pool of the pool thread's runtime, so the pool thread never waits for a name look-up
// (and the runtime's shutdown waits for a hanging look-up only a bounded time). Cancelling the wait abandons the
// look-up; its late answer is dropped.
asio::awaitable<Result<std::vector<asio::ip::udp::endpoint>, std::error_code>> resolve(std::string host,
                                                                                        std::uint16_t port) {
    using Addresses = Result<std::vector<asio::ip::udp::endpoint>, std::error_code>;
    // An IP literal is its own answer: no look-up, no blocking thread.
    std::error_code literal_error;
    const auto literal = asio::ip::make_address(host, literal_error);
    if (!literal_error) co_return Addresses(std::vector<asio::ip::udp::endpoint>{{literal, port}});
    auto look_up = [host, port]() -> Addresses {
        asio::io_context local;
        asio::ip::udp::resolver resolver(local);
        std::error_code ec;
        auto results = resolver.resolve(host, std::to_string(port), asio::ip::resolver_base::flags(), ec);
        if (ec) return fail(ec);
        std::vector<asio::ip::udp::endpoint> out;
        for (const auto& entry : results) out.push_back(entry.endpoint());
        return out;
    };
    auto done = co_await vask::common::spawn_blocking(std::move(look_up));
    if (!done.ok()) throw std::system_error(asio::error::operation_aborted);  // cancelled, or the pool shut down
    co_return std::move(*done);
}

asio::awaitable<Result<quic::Connection, ConnectError>> resolve_and_connect(std::string host, std::uint16_t port) {
    // The connect step's own lines, as when it resolves on its own thread.
    quic::log_resolving(host, port);
    if (host.empty()) co_return fail(ConnectError::invalid_server_name(asio::error::host_not_found));
    auto addresses = co_await resolve(host, port);
    if (!addresses) co_return fail(ConnectError::invalid_server_name(addresses.error()));
    quic::interleave_addresses(*addresses);
    quic::log_resolved(host, *addresses);
    co_return co_await quic::connect_addresses(std::move(host), std::move(*addresses), transport::client_config());
}

// ---------------------------------------------------------------------------------------------------------------
// The worker's state

struct Worker {
    Worker(std::shared_ptr<ConnectionShared> s, vask::common::Receiver<ConnectionCommand> c)
        : shared(std::move(s)), commands(std::move(c)) {
        auto [signal, receiver] = vask::common::make_oneshot<std::monostate>();
        end_signal.emplace(std::move(signal));
        ended.emplace(std::move(receiver));
    }

    std::shared_ptr<ConnectionShared> shared;
    vask::common::Receiver<ConnectionCommand> commands;
    std::optional<PoolError> end;             // why the worker ends; the first reason wins
    std::optional<quic::Connection> connection;
    std::shared_ptr<IncomingStreams> incoming;
    // Fired by `finish`: whatever the worker waits for, it selects on this too.
    std::optional<vask::common::OneshotSender<std::monostate>> end_signal;
    std::optional<vask::common::OneshotReceiver<std::monostate>> ended;

    // Ends the connection for `why`, at once and whoever notices first: the Closed status, the command queue
    // closed to new commands, every claim of a room stream failed with the reason, the QUIC connection closed
    // (so every request still waiting on the main stream fails too), and the worker woken.
    void finish(PoolError why) {
        if (end) return;
        const std::string text = why.text();
        end.emplace(std::move(why));
        shared->status.send(ConnectionStatus::closed(text));
        commands.close();
        if (incoming) incoming->close(IoError::with(IoError::Kind::ConnectionReset, text));
        if (connection) connection->close(close_code, close_reason);
        if (end_signal) (void)std::exchange(end_signal, std::nullopt)->send(std::monostate{});
    }
};

// What the set-up hands to the command loop.
struct Established {
    quic::Connection connection;
    quic::SendStream session;  // the session request's sending side, kept open for the session's life
    std::optional<vask::common::rpc::RpcStream> main;
};

// Steps 3 to 7 of the set-up: everything that waits on the server. Runs as a child task that a close request
// aborts.
asio::awaitable<std::optional<Result<Established, SetupError>>> establish(std::shared_ptr<ConnectionShared> shared,
                                                                          std::string path) {
    using Out = Result<Established, SetupError>;
    const auto& settings = shared->settings;
    auto ex = co_await asio::this_coro::executor;

    Connector connector = settings.connector ? settings.connector : Connector(resolve_and_connect);
    auto connected = co_await vask::common::timeout(settings.connect_timeout,
                                      connector(resolver_host(shared->server.host), shared->server.port_or_default()));
    if (!connected) co_return Out(fail(SetupError::quic_connection(timed_out())));
    if (!connected->ok()) co_return Out(fail(SetupError(std::move(*connected).error())));
    quic::Connection connection = std::move(**connected);
    // Until the set-up has succeeded, leaving it in any way (a failure, or the abort of a close request) closes
    // the connection: the tasks started on it would otherwise keep it open.
    struct CloseUnlessKept {
        quic::Connection connection;
        bool keep = false;
        ~CloseUnlessKept() {
            if (!keep) connection.close(close_code, close_reason);
        }
    } guard{connection};
    auto failed = [](SetupError e) { return std::optional<Out>(Out(fail(std::move(e)))); };

    (void)vask::common::spawn(ex, vask::common::session::uni_streams::run_control(connection));

    vask::common::h3::HeaderMap headers;
    headers.append("origin", "null");
    // The session layer bounds the wait for the answer itself.
    auto session = co_await vask::common::session::request::open_session(connection, std::move(path),
                                                                         std::move(headers), settings.session_timeout);
    if (!session.ok()) co_return failed(std::move(session).error());
    auto [session_id, session_send] = std::move(*session);

    using Opened = Result<std::pair<quic::SendStream, quic::RecvStream>, ConnectionError>;
    auto open = [](quic::Connection c) -> asio::awaitable<Opened> {
        co_return co_await c.open_bi();
    };
    auto opened = co_await vask::common::timeout(settings.session_timeout, open(connection));
    if (!opened) co_return failed(SetupError::quic_connection(timed_out()));
    if (!opened->ok()) co_return failed(SetupError::quic_connection(opened->error()));
    auto [send, recv] = std::move(**opened);

    // The stream must take writes now; its signal goes out with its first request (JoinRoom), in one packet for
    // the server to take instead of two.
    if (!(co_await send.write(Bytes())).ok()) co_return failed(SetupError::main_stream());
    BytesMut signal;
    vask::common::h3::Frame::webtransport(session_id).encode(signal);

    guard.keep = true;
    Established out{connection, std::move(session_send), std::nullopt};
    out.main.emplace(vask::common::rpc::stream::spawn_writer(ex, connection, std::move(send), std::move(recv),
                                                             Bytes(std::move(signal))));
    co_return Out(std::move(out));
}

// Ends the worker at once when the connection ends, whatever the worker is waiting for.
asio::awaitable<void> watch_connection(std::shared_ptr<Worker> w, quic::Connection connection) {
    auto why = co_await connection.closed();
    w->finish(PoolError::quic_connection(std::move(why)));
}

// The set-up. Gives the session record, or none when the worker is to end (the reason is then set).
asio::awaitable<std::shared_ptr<ConnectionSession>> set_up(std::shared_ptr<Worker> w,
                                                           std::optional<quic::SendStream>& session_send) {
    auto ex = co_await asio::this_coro::executor;
    const auto& shared = w->shared;

    auto path = vask::common::session::client_path(shared->server.uri, session_version,
                                                   vask::common::random::process_client_uid());
    if (!path.ok()) {
        w->finish(PoolError::connect(std::move(path).error()));
        co_return nullptr;
    }

    auto child = vask::common::spawn(ex, establish(shared, std::move(*path)));
    if (!shared->arm_setup_abort([child] { child.abort(); })) child.abort();
    auto established = co_await child.join();
    shared->disarm_setup_abort();
    if (!established.ok() || !*established) {
        // Aborted by a close request.
        w->finish(PoolError::quic_connection(locally_closed()));
        co_return nullptr;
    }
    if (!(*established)->ok()) {
        w->finish(PoolError::connect(std::move(**established).error()));
        co_return nullptr;
    }
    Established up = std::move(**established).value();
    w->connection = up.connection;
    session_send.emplace(std::move(up.session));

    // The main stream: no handlers and no hooks. Its reader ending ends the connection.
    std::weak_ptr<Worker> weak = w;
    auto main = vask::common::rpc::AsyncRpc::spawn(ex, std::move(*up.main), {}, {}, {}, [weak] {
        auto worker = weak.lock();
        if (!worker || !worker->connection) return;
        if (auto e = worker->connection->close_reason()) {
            worker->finish(PoolError::quic_connection(*e));
        } else {
            worker->finish(PoolError::main_stream("main stream was closed"));
        }
    });

    w->incoming = std::make_shared<IncomingStreams>(ex, shared->settings.unclaimed_stream_timeout);
    (void)vask::common::spawn(ex, dispatch_incoming_streams(up.connection, w->incoming));

    shared->status.send(ConnectionStatus{ConnectionStatus::Kind::Connected, {}});
    KAVO_LOG(Debug, log_target, "connection to " + shared->server.redacted() + " established");
    shared->fill_slot(up.connection);

    // The connection ending ends the worker at once, whatever it is waiting for.
    (void)vask::common::spawn(ex, watch_connection(w, up.connection));

    auto sink = shared->pool ? shared->pool() : nullptr;
    if (!sink) {
        w->finish(PoolError::pool_closed());
        co_return nullptr;
    }
    (void)vask::common::spawn(ex, downstream::run_datagrams(std::move(sink), shared, up.connection));

    auto session = std::make_shared<ConnectionSession>(
        ConnectionSession{up.connection, std::move(main), w->incoming, shared});
    co_return session;
}

// ---------------------------------------------------------------------------------------------------------------
// The command loop

asio::awaitable<void> handle(std::shared_ptr<Worker> w, const std::shared_ptr<ConnectionSession>& session,
                             ConnectionCommand command) {
    KAVO_LOG(Debug, log_target, "handling " + command.debug());
    auto ex = co_await asio::this_coro::executor;
    if (auto* join = std::get_if<ConnectionCommand::JoinRoom>(&command.value)) {
        (void)vask::common::spawn(ex, handle_join_room(session, std::move(*join)));  // detached
    } else if (auto* token = std::get_if<ConnectionCommand::GetReconnectToken>(&command.value)) {
        // No other command is taken until the answer; the wait is bounded and ends with the connection.
        auto request = vask::common::spawn(ex, reconnect_token(session, token->peer_id));
        auto outcome = co_await vask::common::select_biased(*w->ended, request);
        TokenResult result = fail(RpcError::io_error(IoError::with(
            IoError::Kind::ConnectionReset, session->closed_reason().value_or(IoError::connection_reset().text()))));
        if (outcome.index() == 1 && std::get<1>(outcome).ok()) result = std::move(std::get<1>(outcome)).value();
        (void)token->result.send(std::move(result));
    } else {
        session->connection.close(close_code, close_reason);  // the loop ends once the close is noticed
    }
}

asio::awaitable<void> serve(std::shared_ptr<Worker> w, std::shared_ptr<ConnectionSession> session) {
    for (;;) {
        // The end of the connection and a queued command both ready: `select` picks one of them at random.
        auto next = co_await vask::common::select(w->commands, *w->ended);
        if (next.index() == 1) co_return;  // the connection has ended
        auto& command = std::get<0>(next);
        if (!command) {
            // Every Connection is gone.
            w->finish(PoolError::quic_connection(locally_closed()));
            co_return;
        }
        co_await handle(w, session, std::move(*command));
    }
}

}  // namespace

asio::awaitable<void> run(std::shared_ptr<ConnectionShared> shared,
                          vask::common::Receiver<ConnectionCommand> commands) {
    auto w = std::make_shared<Worker>(std::move(shared), std::move(commands));
    w->shared->status.send(ConnectionStatus{ConnectionStatus::Kind::Connecting, {}});

    std::optional<quic::SendStream> session_send;
    if (auto session = co_await set_up(w, session_send)) co_await serve(w, std::move(session));

    // Commands still queued are dropped unanswered: their replies close without a value.
    while (auto dropped = w->commands.try_recv()) {
    }
    KAVO_LOG(Debug, log_target, "connection to " + w->shared->server.redacted() + " closed; " + w->end->debug());
}

}  // namespace vask::client_lib::worker
