// The gateway's reply as the room client reads it, the authorization check, and the gateway errors' texts and
// whether each counts as a rejection.
#include <gtest/gtest.h>

#include "vask/client_lib/connect/gateway.h"

namespace {

using vask::client_lib::GatewayError;
namespace gateway = vask::client_lib::gateway;

struct ReplyCase {
    const char* body;
    bool ok;
    const char* token_or_text;
};

TEST(GatewayReply, ReadAsJsonWhateverTheShape) {
    const ReplyCase cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"result":{"token":"abc"}})", true, "abc"},
        {" \t\r\n{\"result\":{\"token\":\"t\",\"more\":1}}\n ", true, "t"},
        {R"({"error":{"code":-32000,"message":"access denied"}})", false, "access denied"},
        // An "error" member decides even when a result is there too.
        {R"({"result":{"token":"t"},"error":null})", false, "response is not valid"},
        {R"({"result":{"token":"t"},"error":{"message":"no"}})", false, "no"},
        {R"({"error":{"message":5}})", false, "response is not valid"},
        {R"({"error":"text"})", false, "response is not valid"},
        {R"({"result":{}})", false, "response is not valid"},
        {R"({"result":{"token":5}})", false, "response is not valid"},
        {R"({"result":"t"})", false, "response is not valid"},
        {R"([{"result":{"token":"t"}}])", false, "response is not valid"},
        {R"("token")", false, "response is not valid"},
        {R"([1,2]x)", false, "gateway returned invalid json"},
        {"not json", false, "gateway returned invalid json"},
        {"", false, "gateway returned invalid json"},
    };
    for (const auto& c : cases) {
        auto reply = gateway::read_reply(c.body);
        ASSERT_EQ(reply.ok(), c.ok) << c.body;
        EXPECT_EQ(c.ok ? *reply : reply.error().text(), c.token_or_text) << c.body;
    }
}

TEST(GatewayReply, ErrorsTextsAndRejections) {
    struct Case {
        GatewayError error;
        const char* text;
        bool rejection;
    };
    const Case cases[] = {
        {{GatewayError::Kind::InvalidAuthorization, {}}, "authorization contains invalid characters", true},
        {{GatewayError::Kind::Request, "error sending request"}, "error sending request", false},
        {{GatewayError::Kind::Client, "builder error"}, "builder error", false},
        {{GatewayError::Kind::InvalidJson, {}}, "gateway returned invalid json", true},
        {{GatewayError::Kind::InvalidResponse, {}}, "response is not valid", true},
        {{GatewayError::Kind::Remote, "access denied"}, "access denied", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(c.error.is_rejection(), c.rejection) << c.text;
    }
}

TEST(GatewayReply, AuthorizationMayHoldOnlyVisibleAsciiSpaceAndTab) {
    EXPECT_TRUE(gateway::valid_authorization("Bearer abc.def-ghi_~"));
    EXPECT_TRUE(gateway::valid_authorization("Bearer a\tb c"));
    EXPECT_FALSE(gateway::valid_authorization("Bearer a\nb"));
    EXPECT_FALSE(gateway::valid_authorization("Bearer a\rb"));
    EXPECT_FALSE(gateway::valid_authorization(std::string("Bearer a\0b", 10)));
    EXPECT_FALSE(gateway::valid_authorization("Bearer \x7f"));
    EXPECT_FALSE(gateway::valid_authorization("Bearer \xc3\xa9"));
}

TEST(GatewayReply, RequestBodyIsTheFixedConnectCall) {
    EXPECT_EQ(gateway::request_body.size(), 72u);
    EXPECT_EQ(gateway::user_agent, "vask-client-lib/1.0.0");
}

}  // namespace

namespace {

TEST(GatewayReply, TraceFormRedactsCredentialsAndStaysShallow) {
    auto shown = gateway::describe_reply(
        R"({"result":{"token":"SECRET1","nested":{"access_key":{"x":"SECRET2"},"Password":"SECRET3"}},"id":1,"ok":true})");
    ASSERT_TRUE(shown);
    for (const char* secret : {"SECRET1", "SECRET2", "SECRET3"}) EXPECT_EQ(shown->find(secret), std::string::npos) << *shown;
    EXPECT_NE(shown->find("Number(1)"), std::string::npos) << *shown;
    EXPECT_NE(shown->find("Bool(true)"), std::string::npos) << *shown;
    EXPECT_FALSE(gateway::describe_reply("{"));
    // A reply nested a hundred thousand levels deep is shown cut short, not followed down.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    auto cut = gateway::describe_reply(deep);
    ASSERT_TRUE(cut);
    EXPECT_LT(cut->size(), 1000u);
    EXPECT_EQ(gateway::read_reply(deep).error().text(), "response is not valid");
}

}  // namespace
