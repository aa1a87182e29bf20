// Where a connect attempt goes: straight to the server that the token names, or to the gateway first; and which
// server addresses share a connection.
#include <gtest/gtest.h>

#include "tests/cpp/vask/client_lib/rooms_util.h"
#include "vask/client_lib/connect/connect.h"

namespace {

using namespace vask::client_lib;
using vask::common::url::Url;

Url url(const char* text) { return *Url::parse(text); }

ConnectState state_for(const nlohmann::ordered_json& claims, std::optional<Url> gateway = std::nullopt) {
    ConnectState state;
    state.credentials = std::make_shared<Credentials>(kavo_test::make_token(claims), WeakRoomHandle(),
                                                      vask::common::auth::UtcTime::now());
    state.gateway = std::move(gateway);
    return state;
}

TEST(ConnectTarget, DirectOnlyWithSfuAudienceAndCustomer) {
    const Url gw = url("https://gateway.example:8443/connect");
    struct Case {
        const char* what;
        nlohmann::ordered_json claims;
        bool with_gateway;
        std::uint64_t direct_attempts;
        std::optional<std::string> address;  // href of the direct target
        bool gateway_allowed;
    };
    const Case cases[] = {
        {"sfu, cid and adr", {{"aud", {"sfu"}}, {"cid", "c"}, {"adr", "voice.example:4500"}}, true, 0,
         "https://voice.example:4500/", false},
        {"a single audience value", {{"aud", "sfu"}, {"cid", "c"}, {"adr", "voice.example"}}, false, 0,
         "https://voice.example/", false},
        {"gateway only", {{"aud", {"gateway"}}, {"cid", "c"}, {"adr", "voice.example"}}, true, 0, std::nullopt, true},
        {"no audience", {{"cid", "c"}, {"adr", "voice.example"}}, true, 0, std::nullopt, true},
        {"no customer", {{"aud", {"sfu"}}, {"adr", "voice.example"}}, true, 0, std::nullopt, false},
        {"both audiences, third direct attempt", {{"aud", {"sfu", "gateway"}}, {"cid", "c"}, {"adr", "v.example"}},
         true, 2, "https://v.example/", true},
        {"both audiences, after three direct attempts", {{"aud", {"sfu", "gateway"}}, {"cid", "c"}, {"adr", "v.example"}},
         true, 3, std::nullopt, true},
        {"sfu only, after three direct attempts", {{"aud", {"sfu"}}, {"cid", "c"}, {"adr", "v.example"}}, true, 3,
         "https://v.example/", false},
        {"no adr: the gateway's address", {{"aud", {"sfu"}}, {"cid", "c"}}, true, 0,
         "https://gateway.example:8443/connect", false},
        {"no adr and no gateway", {{"aud", {"sfu"}}, {"cid", "c"}}, false, 0, std::nullopt, false},
    };
    for (const auto& c : cases) {
        ConnectState state = state_for(c.claims, c.with_gateway ? std::optional<Url>(gw) : std::nullopt);
        state.direct_attempts = c.direct_attempts;
        auto key = connect::server_address(state);
        ASSERT_EQ(key.has_value(), c.address.has_value()) << c.what;
        if (key) {
            EXPECT_EQ(key->address.href(), *c.address) << c.what;
            EXPECT_EQ(key->customer, "c") << c.what;
        }
        EXPECT_EQ(connect::gateway_url(state).has_value(), c.gateway_allowed && c.with_gateway) << c.what;
    }
}

TEST(ConnectTarget, PortOfTheConnection) {
    auto key = [](const char* adr) {
        return connect::server_address(state_for({{"aud", {"sfu"}}, {"cid", "c"}, {"adr", adr}}))->server();
    };
    EXPECT_EQ(key("voice.example:8443").port_or_default(), 8443);
    EXPECT_EQ(key("voice.example").port_or_default(), 4433);
    // A port the text names is used even when it is the scheme's default.
    EXPECT_EQ(key("voice.example:443").port_or_default(), 443);
    EXPECT_EQ(key("[::1]:5000").host, "::1");
}

TEST(ConnectTarget, KeysShareByAddressAndCustomer) {
    auto key = [](const char* address, const char* customer) { return ConnectionKey{url(address), customer}; };
    ConnectionKeyHash hash;
    EXPECT_EQ(key("https://Voice.Example:4433/", "c"), key("HTTPS://voice.example:4433/", "c"));
    EXPECT_EQ(hash(key("https://Voice.Example:4433/", "c")), hash(key("HTTPS://voice.example:4433/", "c")));
    EXPECT_NE(key("https://voice.example/a", "c"), key("https://voice.example/b", "c"));
    EXPECT_NE(key("https://voice.example/", "c"), key("https://voice.example/", "d"));
    EXPECT_NE(key("https://voice.example/?x=1", "c"), key("https://voice.example/?x=2", "c"));
}

}  // namespace
