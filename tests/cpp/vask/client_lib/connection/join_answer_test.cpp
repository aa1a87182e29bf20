// What a join makes of the answer to "JoinRoom": the stream id to claim, or the JoinError with its text.
#include <gtest/gtest.h>

#include "vask/client_lib/connection/main_stream.h"

namespace {

using vask::client_lib::JoinError;
using vask::client_lib::main_stream::judge_join_answer;
using vask::common::fail;
using vask::common::protocol::JoinRoomResponse;
using vask::common::rpc::IoError;
using vask::common::rpc::RpcError;
using Answer = vask::common::Result<JoinRoomResponse, RpcError>;

// Wraps a successful answer with peer id `peer` and stream id `stream`; the last check shows that
// the peer id has no effect on the judgement.
Answer native(std::uint64_t peer, std::uint64_t stream) {
    return JoinRoomResponse{JoinRoomResponse::Native{peer, stream}};
}

TEST(JoinAnswerTest, StreamIdsAndFailures) {
    struct Case {
        const char* what;
        Answer answer;
        std::optional<std::uint64_t> stream;
        JoinError::Kind kind;
        std::string text;
    };
    // 2^62 is just past the largest QUIC stream id. The low two bits of an id give its kind, and
    // only the server-bidirectional kind (id mod 4 == 1) is accepted.
    const std::uint64_t limit = std::uint64_t{1} << 62;
    std::vector<Case> cases;
    cases.push_back({"server stream 1", native(5, 1), 1, {}, ""});
    // Because 2^62 is a multiple of 4, 2^62 - 3 leaves 1 mod 4, so it is the highest
    // server-bidirectional id and is accepted.
    cases.push_back({"largest id", native(5, limit - 3), limit - 3, {}, ""});
    cases.push_back({"2^62 - 1, a server unidirectional id", native(5, limit - 1), std::nullopt,
                     JoinError::Kind::Invalid, "invalid stream id"});
    // limit + 1 has the accepted low bits (1 mod 4) but lies beyond the id range, so only the
    // range check can reject it.
    cases.push_back({"2^62", native(5, limit + 1), std::nullopt, JoinError::Kind::Invalid, "invalid stream id"});
    cases.push_back(
        {"client bidirectional id", native(5, 4), std::nullopt, JoinError::Kind::Invalid, "invalid stream id"});
    cases.push_back({"server unidirectional id", native(5, 3), std::nullopt, JoinError::Kind::Invalid,
                     "invalid stream id"});
    cases.push_back({"web answer", Answer(JoinRoomResponse{JoinRoomResponse::Web{5, "t"}}), std::nullopt,
                     JoinError::Kind::Invalid, "not a native response"});
    cases.push_back({"refusal", Answer(fail(RpcError::remote_error("room is full"))), std::nullopt,
                     JoinError::Kind::Message, "room is full"});
    // A decode failure is reported as "invalid format" whatever its inner message; the "x" does
    // not appear in the text.
    const auto unreadable = RpcError::decode_error(vask::common::rpc::RpcDecodeError::message_error("x"));
    cases.push_back({"unreadable", Answer(fail(unreadable)), std::nullopt, JoinError::Kind::Invalid, "invalid format"});
    cases.push_back({"reset", Answer(fail(RpcError::io_error(IoError::connection_reset()))), std::nullopt,
                     JoinError::Kind::Io, "connection reset"});
    // A case succeeds exactly when it expects a stream id. Otherwise both the kind and the text of
    // the error must match, and `what` names the failing case.
    for (const auto& c : cases) {
        auto judged = judge_join_answer(c.answer);
        EXPECT_EQ(judged.ok(), c.stream.has_value()) << c.what;
        if (judged.ok()) {
            EXPECT_EQ(*judged, *c.stream) << c.what;
        } else {
            EXPECT_EQ(judged.error().kind, c.kind) << c.what;
            EXPECT_EQ(judged.error().text(), c.text) << c.what;
        }
    }
    // The peer id plays no part.
    EXPECT_EQ(*judge_join_answer(native(1, 5)), *judge_join_answer(native(2, 5)));
}

}  // namespace
