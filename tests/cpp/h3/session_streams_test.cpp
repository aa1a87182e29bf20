// Taking the server's session streams by id: claims made before the streams exist, an id no server stream can
// have, a claim for a stream that comes as no session stream, two claims for one id, and the end of the
// connection.
#include <gtest/gtest.h>

#include <sstream>

#include <asio/this_coro.hpp>

#include "tests/cpp/h3/harness.h"
#include "vask/common/session/request.h"
#include "vask/common/session/session_streams.h"
#include "vask/common/session/uni_streams.h"

namespace vask::common::h3 {
namespace {

using h3_test::Harness;
using quic::Connection;
using Claimed = Result<std::pair<quic::SendStream, quic::RecvStream>, ClaimError>;

TEST(SessionStreams, ClaimsByIdWaitForTheirStreamOrFailAsTheyShould) {
    Harness h;
    Connection conn;
    std::optional<SessionStreams> streams;
    std::vector<std::optional<Claimed>> claims(5);
    Bytes after_signal;
    std::optional<Claimed> after_close;
    h.run([&]() -> asio::awaitable<void> {
        conn = co_await h.connect();
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, uni_streams::run_control(conn), asio::detached);
        streams.emplace(ex, conn, request::session_id);
        // The server opens its streams once it has the session request; the claims are in place before. Its
        // bidirectional streams get the ids 1, 5, 9, ...: 1 carries another session's signal, 21 is the session's.
        auto claim = [&](std::size_t slot, std::uint64_t id) {
            asio::co_spawn(ex, [&, slot, id]() -> asio::awaitable<void> { claims[slot] = co_await streams->claim(id); },
                           asio::detached);
        };
        claim(0, 21);
        claim(1, 21);
        claim(2, 1);
        claim(3, 4);                    // a client stream's id
        claim(4, (1ull << 62) + 1);     // past the last stream id
        auto path = client_path("https://server.test/push-streams", "0.0.1", "client-1");
        auto session = co_await request::open_session(conn, *path);
        EXPECT_TRUE(session.ok());
        while (!claims[0] || !claims[2]) {
            asio::steady_timer t(ex, std::chrono::milliseconds(5));
            co_await t.async_wait(asio::use_awaitable);
        }
        if (claims[0] && claims[0]->ok()) {
            auto data = co_await (*claims[0])->second.read_exact(12);
            EXPECT_TRUE(data.ok());
            if (data.ok()) after_signal = *data;
        }
        conn.close(0, "bye");
        after_close = co_await streams->claim(25);
    });
    auto ids = h.line("PUSH-STREAMS");
    ASSERT_TRUE(ids);
    std::istringstream in(ids->substr(std::string("PUSH-STREAMS ").size()));
    std::uint64_t wrong, request, cut, bad, data, good;
    in >> wrong >> request >> cut >> bad >> data >> good;
    ASSERT_EQ(wrong, 1u);
    ASSERT_EQ(good, 21u);

    ASSERT_TRUE(claims[0] && claims[0]->ok());
    EXPECT_EQ((*claims[0])->second.id(), 21u);
    EXPECT_EQ(after_signal, Bytes::copy_from("after-signal"));
    ASSERT_TRUE(claims[1] && !claims[1]->ok());
    EXPECT_EQ(claims[1]->error(), ClaimError::AlreadyAwaited);
    ASSERT_TRUE(claims[2] && !claims[2]->ok());
    EXPECT_EQ(claims[2]->error(), ClaimError::Refused);
    for (std::size_t slot : {3u, 4u}) {
        ASSERT_TRUE(claims[slot] && !claims[slot]->ok()) << slot;
        EXPECT_EQ(claims[slot]->error(), ClaimError::InvalidId) << slot;
    }
    ASSERT_TRUE(after_close && !after_close->ok());
    EXPECT_EQ(after_close->error(), ClaimError::Closed);
    EXPECT_STREQ(claim_error_text(ClaimError::AlreadyAwaited), "stream is already being awaited");
    EXPECT_STREQ(claim_error_text(ClaimError::Closed), "connection reset");
}

}  // namespace
}  // namespace vask::common::h3
