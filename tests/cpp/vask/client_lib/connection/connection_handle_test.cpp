// The connection handle without a server: ids, the weak handle, what is refused or empty before the session, and
// the debug forms the worker logs (a command never shows its token).
#include <gtest/gtest.h>

#include <memory>

#include <asio/io_context.hpp>

#include "tests/cpp/vask/client_lib/harness.h"
#include "vask/client_lib/connection/handle.h"
#include "vask/client_lib/connection/command.h"
#include "vask/client_lib/connection/sink_source.h"
#include "vask/client_lib/ids.h"

namespace {

using namespace kavo_test;
using vask::client_lib::Connection;
using vask::client_lib::ConnectionCommand;
using vask::client_lib::ConnectionStatus;
using vask::client_lib::PersistentState;

TEST(ConnectionHandleTest, IdsWeakHandlesAndTheStateBeforeTheSession) {
    asio::io_context io;  // never run: the worker stays at its start
    // The worker never runs, so it never asks for the pool's sink: a source without one will do.
    const vask::client_lib::SinkSource no_sink = [] { return std::shared_ptr<vask::client_lib::DownstreamSink>(); };
    const auto before = vask::client_lib::ids::next();
    EXPECT_GT(before, 0u);
    auto connection = Connection::create(io.get_executor(), no_sink, {"https://x/", "x", std::nullopt});
    EXPECT_GT(connection.id(), before);
    EXPECT_GT(vask::client_lib::ids::next(), connection.id());

    EXPECT_EQ(connection.status().kind, ConnectionStatus::Kind::Pending);
    EXPECT_FALSE(connection.stats().has_value());
    connection.send_datagram(vask::common::Bytes::copy_from("dropped"));
    EXPECT_FALSE(connection.is_closed());

    auto weak = connection.downgrade();
    EXPECT_EQ(weak.id(), connection.id());
    {
        auto copy = weak.upgrade();
        ASSERT_TRUE(copy.has_value());
        EXPECT_TRUE(*copy == connection);
    }
    connection = Connection::create(io.get_executor(), no_sink, {"https://y/", "y", std::nullopt});
    EXPECT_FALSE(weak.upgrade().has_value());  // the last strong handle went
}

TEST(ConnectionHandleTest, AddressesForLogsCarryNoCredentials) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://alice:secret@voice.example:4433/path?q=1", "https://voice.example:4433/path?q=1"},
        {"https://alice@voice.example/", "https://voice.example/"},
        {"https://a:b@c@voice.example", "https://voice.example"},
        {"https://voice.example/x@y", "https://voice.example/x@y"},
        {"https://voice.example?mail=x@y", "https://voice.example?mail=x@y"},
        {"voice.example:4433", "voice.example:4433"},
        {"", ""},
    };
    for (const auto& [uri, shown] : cases) {
        EXPECT_EQ((vask::client_lib::ServerAddress{uri, "h", std::nullopt}.redacted()), shown) << uri;
    }
}

TEST(ConnectionHandleTest, DebugForms) {
    auto [reply, receiver] = vask::common::make_oneshot<vask::client_lib::JoinResult>();
    ConnectionCommand join{ConnectionCommand::JoinRoom{
        "very-secret-token", PersistentState{"room \"1\"", {1, 2, 3}, 1, -2.5f}, std::move(reply)}};
    EXPECT_EQ(join.debug(),
              "JoinRoom { token: <17 bytes>, state: PersistentState { room_id: \"room \\\"1\\\"\", "
              "user_data: <3 bytes>, position: Position { x: 1.0, y: -2.5 } }, result: Sender { .. } }");
    auto [token_reply, token_receiver] = vask::common::make_oneshot<vask::client_lib::TokenResult>();
    EXPECT_EQ((ConnectionCommand{ConnectionCommand::GetReconnectToken{7, std::move(token_reply)}}.debug()),
              "GetReconnectToken { peer_id: 7, result: Sender { .. } }");
    EXPECT_EQ(ConnectionCommand{ConnectionCommand::Close{}}.debug(), "Close");
    EXPECT_EQ(ConnectionStatus::closed("a \"b\"").debug(), "Closed(\"a \\\"b\\\"\")");
    EXPECT_EQ(ConnectionStatus{}.debug(), "Pending");
}

}  // namespace
