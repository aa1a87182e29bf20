// What the room client writes to the log: no credential (the application's token, the gateway's server token)
// and nothing that a room's filter opened, at any level; and the pool thread's name.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>

#include "tests/cpp/vask/client_lib/harness.h"
#include "tests/cpp/vask/client_lib/pool/pool_harness.h"

namespace {

using namespace kavo_test;
using namespace vask::client_lib;
namespace protocol = vask::common::protocol;

// Opens what the server sends and seals what the application sends, as an end-to-end filter would.
struct SealingFilter : RoomFilter {
    // Only MessageReceived is replaced, by a fixed frame whose "OPENED" text the test later looks
    // for in the log; every other incoming method passes unchanged.
    FilterVerdict incoming(const RpcView& view) override {
        if (view.method != "MessageReceived") return FilterVerdict::unchanged();
        return FilterVerdict::replaced(rpc_frame(protocol::MessageReceived{1, {'O', 'P', 'E', 'N', 'E', 'D'}}));
    }
    // UpdatePeer and SendMessage leave as frames carrying "SEAL", so the test's PLAIN2 and PLAIN3
    // never go out in the clear; the join's user data is sealed here too, as the JOIN check below
    // shows.
    FilterVerdict outgoing(const RpcView& view) override {
        if (view.method != "UpdatePeer" && view.method != "SendMessage") return FilterVerdict::unchanged();
        if (view.method == "UpdatePeer") return FilterVerdict::replaced(rpc_frame(protocol::UpdatePeer{{'S', 'E', 'A', 'L'}}));
        return FilterVerdict::replaced(rpc_frame(protocol::SendMessage{std::nullopt, {'S', 'E', 'A', 'L'}}));
    }
};

// The parts of a compact token after its header: its claims and its signature.
std::vector<std::string> secret_parts(const std::string& token) {
    // Example: for "h.c.s", first is 1 and last is 3, giving {"c", "s"}; the header is left out.
    const auto first = token.find('.');
    const auto last = token.rfind('.');
    std::vector<std::string> parts{token.substr(first + 1, last - first - 1)};
    // A token ending in '.' has an empty signature, which is not added: an empty string would be
    // found in every log line and fail the test.
    if (last + 1 < token.size()) parts.push_back(token.substr(last + 1));
    return parts;
}

// Pool a joins through the gateway with the sealing filter and pool b joins directly, so the log
// sees both a gateway exchange and filtered traffic.
TEST(PoolLogs, NoCredentialsAndNothingAFilterOpened) {
    LogGuard logs;
    VoiceServer voice;
    Gateway gateway(voice);
    EventLog log_a, log_b;
    auto pool_a = ConnectionPool::create(log_a.sink());
    auto pool_b = ConnectionPool::create(log_b.sink());
    auto claims = nlohmann::ordered_json{{"uid", "alice"}, {"cid", "c"}, {"rid", "room"}, {"aud", {"gateway"}},
                                         {"exp", epoch_in(3600)}};
    const std::string token = token_text(claims);
    RoomHandle a = pool_a.join_room(gateway.http(), make_token(claims), state_of("room", "PLAIN-USER-DATA"),
                                    [](std::uint64_t) { return std::make_shared<SealingFilter>(); });
    ASSERT_TRUE(log_a.wait_status(a.id(), RoomStatus::Joined));
    RoomHandle b = pool_b.join_room(std::nullopt, make_token(direct_claims(voice.adr())), state_of("room"));
    ASSERT_TRUE(log_b.wait_status(b.id(), RoomStatus::Joined));
    a.send_rpc(rpc_frame(protocol::UpdatePeer{{'P', 'L', 'A', 'I', 'N', '2'}}));
    a.send_rpc(rpc_frame(protocol::SendMessage{std::nullopt, {'P', 'L', 'A', 'I', 'N', '3'}}));
    // b's message comes back to a as MessageReceived, which a's filter turns into "OPENED";
    // waiting for it makes sure that path ran before the log is searched.
    b.send_rpc(rpc_frame(protocol::SendMessage{std::nullopt, {'s', 'e', 'a', 'l', 'e', 'd'}}));
    ASSERT_TRUE(log_a.wait([&] {
        for (const auto& e : log_a.of(a.id())) {
            if (e.method == "MessageReceived") return true;
        }
        return false;
    }));
    auto join = voice.wait_json("JOIN");
    ASSERT_TRUE(join);
    EXPECT_EQ((*join)["user_data"], "5345414c");  // the join carries the filtered user data
    // The gateway's server token is read from a's first credential while the pool still runs, so
    // its claims and signature can be searched for as well.
    const std::string server_token = pool_a.list_credentials().at(0)->current()->token;
    pool_a.shutdown();
    pool_b.shutdown();

    std::vector<std::string> secrets{"PLAIN-USER-DATA", "PLAIN2", "PLAIN3", "OPENED"};
    for (const auto& part : secret_parts(token)) secrets.push_back(part);
    for (const auto& part : secret_parts(server_token)) secrets.push_back(part);
    const auto lines = logs.capture->lines();
    // More than 20 lines shows the capture really got the client's log, so an empty log cannot
    // pass the search below.
    EXPECT_GT(lines.size(), 20u);
    for (const auto& line : lines) {
        for (const auto& secret : secrets) {
            EXPECT_EQ(line.message.find(secret), std::string::npos) << line.target << ": " << line.message;
        }
    }
    // The gateway exchange is logged at TRACE, with its credentials left out.
    EXPECT_EQ(logs.capture->count(vask::common::log::Level::Trace, "sent request to gateway using Bearer <redacted>"), 1u);
    EXPECT_EQ(logs.capture->count(vask::common::log::Level::Trace, "\"token\": <redacted>"), 1u);
}

TEST(PoolLogs, PoolThreadIsNamed) {
    EventLog log;
    auto pool = ConnectionPool::create(log.sink());
    // Every thread of the process has a comm file under /proc/self/task; the "." and ".." entries
    // give no readable name and so never match.
    const auto named = [] {
        DIR* dir = opendir("/proc/self/task");
        if (dir == nullptr) return false;
        bool found = false;
        while (auto* entry = readdir(dir)) {
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            if (std::getline(comm, name) && name == "kavo connection") found = true;
        }
        closedir(dir);
        return found;
    };
    // The pool thread may name itself after create returns, so the check is repeated through wait
    // for up to 5 seconds.
    EXPECT_TRUE(log.wait(named, 5s));
    pool.shutdown();
}

}  // namespace
