// RPC streams and the RPC engine against the HTTP/3-style test server (tests/fixtures/h3_server.py) over real
// QUIC: the server reads our frames with msgpack and answers by the method it is sent.
#include "vask/common/rpc/async_rpc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <sstream>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "tests/cpp/support/session_harness.h"
#include "vask/common/msgpack/reader.h"
#include "vask/common/msgpack/writer.h"
#include "vask/common/net/h3/frame.h"
#include "vask/common/protocol/bodies.h"
#include "vask/common/session/request.h"
#include "vask/common/session/uni_streams.h"

namespace vask::common::rpc {
namespace {

using h3_test::Harness;
using QuicConnection = vask::common::quic::Connection;

// One connection with its session: the control task runs, and the session request's send side is held.
struct Session {
    QuicConnection connection;
    vask::common::quic::SendStream request;
};

asio::awaitable<Session> start_session(Harness& h, const std::string& scenario) {
    Session s;
    s.connection = co_await h.connect();
    asio::co_spawn(co_await asio::this_coro::executor, session::uni_streams::run_control(s.connection), asio::detached);
    auto path = session::client_path("https://server.test/" + scenario, "0.0.1", "client-1");
    auto opened = co_await session::request::open_session(s.connection, *path);
    if (!opened.ok()) throw std::runtime_error("session refused: " + opened.error().text());
    s.request = std::move(opened->second);
    co_return s;
}

// Opens an RPC stream in the session as the connection worker opens its main stream: the stream handed to its
// writer task with the stream signal, which goes ahead of everything in the first write.
asio::awaitable<Result<RpcStream, std::string>> open_rpc_stream(QuicConnection connection) {
    auto opened = co_await connection.open_bi();
    if (!opened.ok()) co_return fail(opened.error().text());
    auto [send, recv] = std::move(*opened);
    BytesMut signal;
    h3::Frame::webtransport(session::request::session_id).encode(signal);
    co_return stream::spawn_writer(co_await asio::this_coro::executor, connection, std::move(send), std::move(recv),
                                   Bytes(std::move(signal)));
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Sends `method` with the params bytes and waits for the response frame.
asio::awaitable<Result<Bytes, RpcError>> call_with(const AsyncRpc& rpc, std::string method,
                                                   std::vector<std::uint8_t> params) {
    co_return co_await rpc.call(method, [&](std::uint32_t id) -> Result<Bytes, RpcDecodeError> {
        return frame::encode_request(id, method, params);
    });
}

// The same with params {}. (Not a coroutine: g++ 12 cannot keep a braced list's array across a co_await.)
asio::awaitable<Result<Bytes, RpcError>> call(const AsyncRpc& rpc, std::string method) {
    return call_with(rpc, std::move(method), std::vector<std::uint8_t>(1, 0x80));
}

// The result bytes of a success response.
std::vector<std::uint8_t> result_of(const Bytes& frame) {
    auto m = frame::decode_message(frame.span());
    EXPECT_TRUE(m.ok());
    if (!m.ok() || !m->response() || m->response()->is_error()) return {};
    auto r = m->response()->result();
    return {r.begin(), r.end()};
}

// A request body whose method the server answers with an error response.
struct Fail {
    static constexpr std::string_view method = "fail";
    void encode(BytesMut& out) const { out.push_back(0x80); }
};

bool is_connection_reset(const RpcError& e) {
    return e.kind == RpcError::Kind::Io && e.io.kind == IoError::Kind::ConnectionReset && e.text() == "connection reset";
}

TEST(AsyncRpc, RequestsResponsesNotificationsAndUnknownMethods) {
    Harness h;
    std::uint64_t stream_id = 0;
    std::vector<std::string> handled;  // "method has_id id params-size"
    std::vector<std::string> hooks;    // "request|response method outgoing"
    h.run([&]() -> asio::awaitable<void> {
        auto s = co_await start_session(h, "rpc");
        auto stream = co_await open_rpc_stream(s.connection);
        EXPECT_TRUE(stream.ok());
        if (!stream.ok()) co_return;
        stream_id = stream->recv.id();

        HandlerMap handlers;
        auto record = [&](std::string name) {
            return [&handled, name](bool has_id, std::uint32_t id, Bytes params) -> asio::awaitable<HandlerResult> {
                handled.push_back(name + " " + (has_id ? "id " + std::to_string(id) : "no-id") + " " +
                                  std::to_string(params.size()));
                if (!has_id) co_return std::optional<Bytes>();
                // [1, id, nil, "done"]
                BytesMut out = {0x94, 0x01};
                frame::write_u32(out, id);
                out.insert(out.end(), {0xC0, 0xA4, 'd', 'o', 'n', 'e'});
                co_return std::optional<Bytes>(Bytes(std::move(out)));
            };
        };
        handlers.emplace("event", record("event"));
        handlers.emplace("known", record("known"));
        auto hook = [&](const char* which) {
            return [&hooks, which](std::string_view method, const Bytes&, bool outgoing) {
                hooks.push_back(std::string(which) + " " + std::string(method) + (outgoing ? " out" : " in"));
            };
        };
        AsyncRpc rpc = AsyncRpc::spawn(co_await asio::this_coro::executor, std::move(*stream), std::move(handlers),
                                       hook("request"), hook("response"));

        // [1, id, nil, result]: the result; ids count from 1.
        const std::vector<std::uint8_t> x5 = {0x81, 0xA1, 'x', 0x05}, n7 = {0x81, 0xA1, 'n', 0x07};
        auto echoed = co_await call_with(rpc, "echo", x5);
        EXPECT_TRUE(echoed.ok());
        if (echoed.ok()) {
            EXPECT_EQ(result_of(*echoed), (std::vector<std::uint8_t>{0x81, 0xA1, 'x', 0x05}));
        }
        // [1, id, text, nil]: Remote with the text.
        auto failed = co_await rpc.request<void>(Fail{}, [](std::span<const std::uint8_t> r) {
            return protocol::Hello::decode_reply(r);
        });
        EXPECT_FALSE(failed.ok());
        if (!failed.ok()) {
            EXPECT_EQ(failed.error().kind, RpcError::Kind::Remote);
            EXPECT_EQ(failed.error().text(), "it failed");
        }
        // A notification reaches its handler before the response that follows it.
        auto notified = co_await call_with(rpc, "notify", n7);
        EXPECT_TRUE(notified.ok());
        // The server asks us: an unknown request gets "method not implemented", an unknown notification is
        // ignored, known ones reach their handlers.
        auto asked = co_await call(rpc, "ask-client");
        EXPECT_TRUE(asked.ok());
        // A response for an id nobody waits for is logged and skipped.
        auto after = co_await call(rpc, "stray-response");
        EXPECT_TRUE(after.ok());
        if (after.ok()) {
            EXPECT_EQ(result_of(*after), (std::vector<std::uint8_t>{0xA5, 'a', 'f', 't', 'e', 'r'}));
        }
        // Ids wrap from 4294967295 to 0.
        rpc.set_next_id(4294967295u);
        EXPECT_TRUE((co_await call(rpc, "echo")).ok());
        EXPECT_TRUE((co_await call(rpc, "echo")).ok());
    });
    // The stream begins with the session's stream signal.
    auto signal = h.line("RPC-STREAM");
    ASSERT_TRUE(signal);
    EXPECT_EQ(*signal, "RPC-STREAM " + std::to_string(stream_id) + " 404100");
    auto id_line = [&](const std::string& method, const std::string& id) {
        return "RPC-REQUEST " + std::to_string(stream_id) + " " + method + " " + id;
    };
    std::vector<std::string> requests;
    while (auto l = h.line("RPC-REQUEST", std::chrono::milliseconds(300))) requests.push_back(*l);
    EXPECT_EQ(requests, (std::vector<std::string>{id_line("echo", "1"),
                                                  id_line("fail", "2"), id_line("notify", "3"),
                                                  id_line("ask-client", "4"), id_line("stray-response", "5"),
                                                  id_line("echo", "4294967295"), id_line("echo", "0")}));
    // Our answers to the server's requests, decoded by msgpack.
    auto unknown = h.line("RPC-RESPONSE");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(*unknown, "RPC-RESPONSE " + std::to_string(stream_id) + " [1, 7, \"method not implemented\", null]");
    auto known = h.line("RPC-RESPONSE");
    ASSERT_TRUE(known);
    EXPECT_EQ(*known, "RPC-RESPONSE " + std::to_string(stream_id) + " [1, 8, null, \"done\"]");
    EXPECT_EQ(handled, (std::vector<std::string>{"event no-id 4", "known id 8 4", "known no-id 4"}));
    // Requests we send pass the request hook outgoing; incoming requests with a handler pass it incoming; every
    // response we receive or send passes the response hook.
    EXPECT_EQ(hooks, (std::vector<std::string>{
                         "request echo out", "response echo in", "request fail out", "response fail in",
                         "request notify out", "request event in", "response notify in", "request ask-client out",
                         "response unknown in", "request known in", "response known in", "request known in",
                         "response ask-client in", "request stray-response out", "response stray-response in",
                         "request echo out", "response echo in", "request echo out", "response echo in"}));
}

TEST(AsyncRpc, TheEndOfTheStreamFailsWaitingAndLaterRequests) {
    Harness h;
    h.run([&]() -> asio::awaitable<void> {
        struct Case {
            const char* ending;  // "finish": the server finishes the stream; "garbage": a frame whose header fails
        };
        const std::vector<Case> cases = {{"finish"}, {"garbage"}, {"garbage-c1"}};
        for (const auto& c : cases) {
            auto s = co_await start_session(h, "rpc");
            auto stream = co_await open_rpc_stream(s.connection);
            EXPECT_TRUE(stream.ok());
            if (!stream.ok()) co_return;
            int closed = 0;
            AsyncRpc rpc = AsyncRpc::spawn(co_await asio::this_coro::executor, std::move(*stream), {}, {}, {},
                                           [&closed] { ++closed; });
            auto ex = co_await asio::this_coro::executor;
            std::vector<std::optional<Result<Bytes, RpcError>>> results(3);
            const std::vector<const char*> methods = {"hold", "hold", c.ending};
            for (std::size_t i = 0; i < 3; ++i) {
                asio::co_spawn(
                    ex, [&, i]() -> asio::awaitable<void> { results[i] = co_await call(rpc, methods[i]); },
                    asio::detached);
            }
            for (int i = 0; i < 400 && !(results[0] && results[1] && results[2]); ++i) {
                co_await sleep_for(std::chrono::milliseconds(10));
            }
            for (auto& r : results) {
                EXPECT_TRUE(r) << c.ending;
                if (!r) continue;
                EXPECT_FALSE(r->ok()) << c.ending;
                if (!r->ok()) {
                    EXPECT_TRUE(is_connection_reset(r->error())) << c.ending << ": " << r->error().text();
                }
            }
            EXPECT_TRUE(rpc.is_closed());
            EXPECT_EQ(closed, 1);
            // Later requests fail at once, without waiting for anything.
            auto later = co_await call(rpc, "echo");
            EXPECT_FALSE(later.ok());
            if (!later.ok()) {
                EXPECT_TRUE(is_connection_reset(later.error()));
            }
        }
    });
}

// Bodies whose params are one unsigned integer ("echo" answers with it), or {"count": n} ("flood").
struct Echo {
    static constexpr std::string_view method = "echo";
    std::uint64_t value = 0;
    void encode(BytesMut& out) const { common::msgpack::write_uint(out, value); }
};
struct Flood {
    static constexpr std::string_view method = "flood";
    std::uint64_t count = 0;
    void encode(BytesMut& out) const {
        common::msgpack::write_map_header(out, 1);
        common::msgpack::write_str(out, "count");
        common::msgpack::write_uint(out, count);
    }
};

Result<std::uint64_t, RpcDecodeError> decode_uint(std::span<const std::uint8_t> result) {
    common::msgpack::Reader r(result);
    std::uint64_t v = 0;
    if (!r.read_uint(UINT64_MAX, v)) return fail(r.error());
    return v;
}

TEST(AsyncRpc, ARequestThatStopsWaitingGivesUpItsSlot) {
    Harness h;
    h.run([&]() -> asio::awaitable<void> {
        auto s = co_await start_session(h, "rpc");
        auto stream = co_await open_rpc_stream(s.connection);
        EXPECT_TRUE(stream.ok());
        if (!stream.ok()) co_return;
        auto ex = co_await asio::this_coro::executor;
        AsyncRpc rpc = AsyncRpc::spawn(ex, std::move(*stream));

        // "hold" is never answered: the time limit ends the wait, and the slot goes with it.
        auto held = co_await rpc.exchange("hold", [](BytesMut& out) { out.push_back(0x80); },
                                          std::chrono::milliseconds(50));
        EXPECT_FALSE(held.ok());
        if (!held.ok()) {
            EXPECT_EQ(held.error().kind, RpcError::Kind::Io);
            EXPECT_EQ(held.error().io.kind, IoError::Kind::TimedOut);
            EXPECT_EQ(held.error().text(), "timed out");
        }
        EXPECT_EQ(rpc.pending_requests(), 0u);

        // A task waiting without a limit is cancelled: its slot goes at once, not when the stream ends.
        asio::cancellation_signal cancel;
        bool finished = false;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> { (void)co_await call(rpc, "hold"); },
                       asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { finished = true; }));
        for (int i = 0; i < 200 && rpc.pending_requests() == 0; ++i) co_await sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(rpc.pending_requests(), 1u);
        cancel.emit(asio::cancellation_type::terminal);
        for (int i = 0; i < 200 && !finished; ++i) co_await sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(finished);
        EXPECT_EQ(rpc.pending_requests(), 0u);
        EXPECT_FALSE(rpc.is_closed());

        // The engine goes on; a request answered within its limit gives its decoded result.
        auto echoed = co_await rpc.request<std::uint64_t>(Echo{300}, decode_uint, std::chrono::seconds(5));
        EXPECT_TRUE(echoed.ok());
        if (echoed.ok()) {
            EXPECT_EQ(*echoed, 300u);
        }
    });
}

// A peer that floods us with requests we answer: the answers wait in the stream's writer queue only up to its
// bound, and the stream is not read on while the queue is full.
TEST(AsyncRpc, AFloodOfRequestsIsAnsweredThroughABoundedQueue) {
    constexpr std::uint64_t count = 20000;
    Harness h;
    std::uint64_t stream_id = 0;
    std::size_t high_water = 0;
    h.run([&]() -> asio::awaitable<void> {
        auto s = co_await start_session(h, "rpc");
        auto stream = co_await open_rpc_stream(s.connection);
        EXPECT_TRUE(stream.ok());
        if (!stream.ok()) co_return;
        stream_id = stream->recv.id();
        AsyncRpc rpc = AsyncRpc::spawn(co_await asio::this_coro::executor, std::move(*stream));
        // The server answers "flood" after its last request: by then every one of them has been read.
        auto flooded = co_await rpc.request<std::uint64_t>(Flood{count}, decode_uint, std::chrono::seconds(30));
        EXPECT_TRUE(flooded.ok()) << (flooded.ok() ? "" : flooded.error().text());
        high_water = rpc.sender().queued_high_water();
    }, std::chrono::seconds(40));
    auto answered = h.line("RPC-FLOOD-ANSWERED", std::chrono::seconds(30));
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, "RPC-FLOOD-ANSWERED " + std::to_string(stream_id) + " " + std::to_string(count));
    // The answers, and the one request of ours that may be queued beside them.
    EXPECT_LE(high_water, reply_queue_bound + 1);
    std::cout << "writer queue high water " << high_water << " for " << count << " requests\n";
}

TEST(RpcStreamOverQuic, AStreamTheServerOpensForTheSessionCarriesRpc) {
    Harness h;
    std::uint64_t stream_id = 0;
    h.run([&]() -> asio::awaitable<void> {
        auto s = co_await start_session(h, "room-stream");
        auto accepted = co_await session::request::handle_stream(s.connection, session::request::session_id);
        EXPECT_TRUE(accepted);
        if (!accepted) co_return;
        stream_id = accepted->second.id();
        RpcStream stream = stream::spawn_writer(co_await asio::this_coro::executor, s.connection,
                                                std::move(accepted->first), std::move(accepted->second));
        auto first = co_await stream::read_message(stream);
        EXPECT_TRUE(first.ok() && first->has_value());
        if (!first.ok() || !first->has_value()) co_return;
        auto m = frame::decode_message((**first).span());
        EXPECT_TRUE(m.ok() && m->request());
        if (m.ok() && m->request()) {
            EXPECT_EQ(m->request()->method, "RoomUpdated");
            EXPECT_FALSE(m->request()->id);
        }
        EXPECT_TRUE(stream.sender.send(frame::encode_request(3u, "echo", std::vector<std::uint8_t>{0xC3})).ok());
        auto answer = co_await stream::read_message(stream);
        EXPECT_TRUE(answer.ok() && answer->has_value());
        if (answer.ok() && answer->has_value()) {
            EXPECT_EQ(std::vector<std::uint8_t>((**answer).begin(), (**answer).end()),
                      (std::vector<std::uint8_t>{0x94, 0x01, 0x03, 0xC0, 0xC3}));
        }
    });
    auto opened = h.line("ROOM-STREAM");
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, "ROOM-STREAM " + std::to_string(stream_id));
    auto request = h.line("RPC-REQUEST");
    ASSERT_TRUE(request);
    EXPECT_EQ(*request, "RPC-REQUEST " + std::to_string(stream_id) + " echo 3");
}

TEST(RpcStreamOverQuic, LargeFrameInSmallPiecesIsReadWhole) {
    Harness h;
    RpcReadStats stats;
    std::size_t frame_size = 0;
    h.run([&]() -> asio::awaitable<void> {
        auto s = co_await start_session(h, "rpc");
        auto stream = co_await open_rpc_stream(s.connection);
        EXPECT_TRUE(stream.ok());
        if (!stream.ok()) co_return;
        stream->stats = {};
        EXPECT_TRUE(stream->sender.send(frame::encode_request(9u, "big", std::vector<std::uint8_t>{0x80})).ok());
        auto frame = co_await stream::read_message(*stream);
        EXPECT_TRUE(frame.ok() && frame->has_value());
        if (!frame.ok() || !frame->has_value()) co_return;
        frame_size = (**frame).size();
        stats = stream->stats;
        auto m = frame::decode_message((**frame).span());
        EXPECT_TRUE(m.ok() && m->response());
        if (m.ok() && m->response()) {
            EXPECT_EQ(m->response()->id, 9u);
        }
    }, std::chrono::seconds(60));
    auto sent = h.line("RPC-BIG");
    ASSERT_TRUE(sent);
    std::istringstream fields(*sent);
    std::string word;
    std::uint64_t sid = 0, sent_size = 0, writes = 0;
    fields >> word >> sid >> sent_size >> writes;
    EXPECT_EQ(sent_size, frame_size);
    EXPECT_GT(writes, 600u);
    EXPECT_GT(frame_size, 5u * 1024 * 1024);
    EXPECT_GT(stats.chunks, 100u);
    EXPECT_EQ(stats.bytes_received, frame_size);
    EXPECT_LE(stats.bytes_copied, 3 * frame_size);
    EXPECT_LE(stats.bytes_scanned, frame_size);
    std::cout << *sent << "; client chunks " << stats.chunks << ", copied " << stats.bytes_copied << ", scanned "
              << stats.bytes_scanned << "\n";
}

TEST(RpcStreamOverQuic, WriterEndsAfterFinishOrAFailedWrite) {
    Harness h;
    std::uint64_t finished_id = 0, dropped_id = 0, empty_id = 0;
    h.run([&]() -> asio::awaitable<void> {
        auto s = co_await start_session(h, "rpc");
        auto note = [](const char* method) {
            return frame::encode_request(std::nullopt, method, std::vector<std::uint8_t>{0x80});
        };

        // The peer stops our sending side: the next write fails, the writer ends, and sends are refused.
        auto stopped = co_await open_rpc_stream(s.connection);
        EXPECT_TRUE(stopped.ok());
        if (!stopped.ok()) co_return;
        EXPECT_TRUE(stopped->sender.send(frame::encode_request(1u, "stop", std::vector<std::uint8_t>{0x80})).ok());
        auto answer = co_await stream::read_message(*stopped);
        EXPECT_TRUE(answer.ok() && answer->has_value());
        for (int i = 0; i < 200 && !stopped->sender.is_closed(); ++i) {
            (void)stopped->sender.send(note("after-stop"));
            co_await sleep_for(std::chrono::milliseconds(10));
        }
        auto refused = stopped->sender.send(note("after-stop"));
        EXPECT_FALSE(refused.ok());
        if (!refused.ok()) {
            EXPECT_EQ(refused.error().text(), "connection reset");
        }

        // finish: frames queued before the marker are written, then the stream ends; later sends are refused.
        auto finished = co_await open_rpc_stream(s.connection);
        EXPECT_TRUE(finished.ok());
        if (!finished.ok()) co_return;
        finished_id = finished->recv.id();
        EXPECT_TRUE(finished->sender.send(note("before-finish")).ok());
        finished->sender.finish();
        for (int i = 0; i < 200 && !finished->sender.is_closed(); ++i) co_await sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(finished->sender.send(note("after-finish")).ok());

        // Finished before any frame: the signal still goes, ahead of the end.
        auto empty = co_await open_rpc_stream(s.connection);
        EXPECT_TRUE(empty.ok());
        if (!empty.ok()) co_return;
        empty_id = empty->recv.id();
        empty->sender.finish();

        // Dropping every sender finishes the stream after what was queued.
        {
            auto dropped = co_await open_rpc_stream(s.connection);
            EXPECT_TRUE(dropped.ok());
            if (!dropped.ok()) co_return;
            dropped_id = dropped->recv.id();
            EXPECT_TRUE(dropped->sender.send(note("before-drop")).ok());
        }
        co_await sleep_for(std::chrono::milliseconds(300));
    });
    std::vector<std::string> lines;
    while (auto l = h.line("RPC-", std::chrono::milliseconds(300))) lines.push_back(*l);
    auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    auto before = [&](const std::string& a, const std::string& b) {
        auto ia = std::find(lines.begin(), lines.end(), a), ib = std::find(lines.begin(), lines.end(), b);
        return ia != lines.end() && ib != lines.end() && ia < ib;
    };
    const auto f = std::to_string(finished_id), d = std::to_string(dropped_id);
    EXPECT_TRUE(before("RPC-NOTIFY " + f + " before-finish", "RPC-END " + f));
    EXPECT_FALSE(has("RPC-NOTIFY " + f + " after-finish"));
    EXPECT_TRUE(before("RPC-NOTIFY " + d + " before-drop", "RPC-END " + d));
    const auto e = std::to_string(empty_id);
    EXPECT_TRUE(before("RPC-STREAM " + e + " 404100", "RPC-END " + e));
}

}  // namespace
}  // namespace vask::common::rpc
