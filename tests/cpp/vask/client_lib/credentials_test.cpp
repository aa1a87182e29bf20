// Credentials: the renewal and expiry times of a credential, the pool tick's check of each slot, and what a
// renewal makes of each answer.
#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include "tests/cpp/vask/client_lib/harness.h"
#include "tests/cpp/vask/client_lib/rooms_util.h"
#include "vask/client_lib/credentials.h"
#include "vask/common/async/oneshot.h"

namespace {

using namespace std::chrono_literals;
using vask::client_lib::Credential;
using vask::client_lib::Credentials;
using vask::client_lib::CredentialList;
using vask::client_lib::RenewalPhase;
using vask::client_lib::TokenSource;
using vask::client_lib::WeakRoomHandle;
using vask::common::Result;
using vask::common::auth::UtcTime;
using kavo_test::make_token;

// Whole seconds since the epoch, with zero sub-second part.
UtcTime at(long long secs) { return UtcTime{secs, 0}; }

TEST(Credentials, RenewalAndExpiryTimes) {
    const UtcTime now = at(1'700'000'000);
    struct Case {
        const char* what;
        std::optional<long long> exp;  // seconds since the epoch
        UtcTime refresh_at;
        UtcTime expires_at;
    };
    // The rows pin these rules. refresh_at is exp - 60 s, but never earlier than now + 5 s.
    // expires_at is exp, or now + 10 s once exp is already past. For example, exp = now + 1800
    // gives refresh at now + 1740. With exp = now + 30, exp - 60 lies in the past, so refresh_at
    // becomes now + 5 while expires_at stays now + 30.
    const Case cases[] = {
        {"half an hour ahead", 1'700'001'800, at(1'700'001'740), at(1'700'001'800)},
        {"already expired", 1'699'999'000, at(1'700'000'005), at(1'700'000'010)},
        {"within a minute", 1'700'000'030, at(1'700'000'005), at(1'700'000'030)},
        {"no expiry", std::nullopt, UtcTime::latest() - 60s, UtcTime::latest()},
        {"a minute after the earliest time", UtcTime::kMinSecs + 30, at(1'700'000'005), at(1'700'000'010)},
    };
    for (const auto& c : cases) {
        nlohmann::ordered_json claims = {{"uid", "u"}, {"rid", "r"}};
        // The "exp" claim is added only when the row has one; without it both times count back
        // from UtcTime::latest().
        if (c.exp) claims["exp"] = *c.exp;
        const Credential credential = Credential::make(make_token(claims), now);
        EXPECT_EQ(credential.refresh_at, c.refresh_at) << c.what;
        EXPECT_EQ(credential.expires_at, c.expires_at) << c.what;
    }
}

TEST(Credentials, RenewalReplacesOnlyWithALaterExpiry) {
    const auto exp = kavo_test::epoch_in(3600);
    Credentials slot(make_token({{"uid", "u"}, {"exp", exp}}), WeakRoomHandle(), UtcTime::now());
    // An equal expiry is refused and the error quotes both times. A replacement needs an expiry
    // strictly later than the current one, as the exp + 1 case shows.
    auto same = slot.replace_if_later(Credential::make(make_token({{"uid", "v"}, {"exp", exp}}), UtcTime::now()));
    ASSERT_FALSE(same.ok());
    const std::string shown = at(exp).to_string();
    EXPECT_EQ(same.error(), "new credential(" + shown + ") expires before existing credential(" + shown + ")");
    EXPECT_EQ(slot.current()->claims.uid, "u");

    ASSERT_TRUE(slot.replace_if_later(Credential::make(make_token({{"uid", "w"}, {"exp", exp + 1}}), UtcTime::now())).ok());
    EXPECT_EQ(slot.current()->claims.uid, "w");
    // The gateway's replacement takes any credential.
    slot.replace(Credential::make(make_token({{"uid", "x"}, {"exp", exp - 100}}), UtcTime::now()));
    EXPECT_EQ(slot.current()->claims.uid, "x");
}

// A token source whose answers the test hands out one by one.
struct ScriptedSource {
    // Held by shared_ptr so that each lambda made by source() shares its call count and pending
    // answers with the script.
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    std::shared_ptr<std::vector<vask::common::OneshotSender<Result<std::string, std::string>>>> pending =
        std::make_shared<std::vector<vask::common::OneshotSender<Result<std::string, std::string>>>>();

    // Each call counts itself and leaves a oneshot sender in `pending`, then waits for the test to
    // answer. A sender that is dropped unsent resolves the call as the failure "dropped".
    TokenSource source() {
        return [calls = calls, pending = pending](const Credentials&)
                   -> asio::awaitable<Result<std::string, std::string>> {
            ++*calls;
            auto [tx, rx] = vask::common::make_oneshot<Result<std::string, std::string>>();
            pending->push_back(std::move(tx));
            auto answer = co_await rx.recv();
            if (!answer) co_return vask::common::fail(std::string("dropped"));
            co_return std::move(*answer);
        };
    }
    // Answers the oldest waiting call first, so it must only be used while a call is pending.
    void answer(Result<std::string, std::string> value) {
        (void)pending->front().send(std::move(value));
        pending->erase(pending->begin());
    }
};

// A slot installed `age` ago whose token expires `exp_after_install` after its installation.
std::shared_ptr<Credentials> aged_slot(CredentialList& list, std::chrono::milliseconds age,
                                       std::chrono::milliseconds exp_after_install, const std::string& uid = "u") {
    // The installation is back-dated by `age`, so a slot can already be due or expired when the
    // test starts. exp keeps only whole seconds.
    const UtcTime installed = UtcTime::now() - age;
    const UtcTime exp = installed + exp_after_install;
    auto slot = std::make_shared<Credentials>(make_token({{"uid", uid}, {"exp", exp.secs}}), WeakRoomHandle(), installed);
    list.push_back(slot);
    return slot;
}

TEST(Credentials, OneRenewalAtATimeAndItsOutcomes) {
    kavo_test::run_coro([]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        CredentialList list;
        ScriptedSource script;
        // Due since about 20 s: installed 30 s ago, refresh_at 60 s before an exp 70 s after installation.
        auto slot = aged_slot(list, 30s, 70s);

        Credentials::refresh_all(list, ex, script.source());
        co_await kavo_test::sleep_for(20ms);
        EXPECT_EQ(*script.calls, 1);
        EXPECT_EQ(slot->renewal().phase, RenewalPhase::Running);
        // Postponed by 5 s from the old refresh_at, which lies 20 s back: still due, but one is running.
        EXPECT_LT(slot->credential().refresh_at, UtcTime::now() - 14s);
        Credentials::refresh_all(list, ex, script.source());
        co_await kavo_test::sleep_for(20ms);
        EXPECT_EQ(*script.calls, 1);

        // The source's failure text is stored unchanged as the renewal's failure, and the phase
        // becomes Failed.
        script.answer(vask::common::fail(std::string("renewal token request rejected; connection reset")));
        co_await kavo_test::sleep_for(20ms);
        EXPECT_EQ(slot->renewal().phase, RenewalPhase::Failed);
        EXPECT_EQ(slot->renewal().failure, "renewal token request rejected; connection reset");

        // The next tick starts the next renewal; an answer that is no token fails it.
        Credentials::refresh_all(list, ex, script.source());
        co_await kavo_test::sleep_for(20ms);
        EXPECT_EQ(*script.calls, 2);
        // Stops here so that answer() is never called without a pending call.
        if (*script.calls != 2) co_return;
        script.answer(std::string("no token"));
        co_await kavo_test::sleep_for(20ms);
        EXPECT_EQ(slot->renewal().failure, "parse of renewal token failed; token is not formatted correctly");

        // A token that expires later replaces the credential.
        Credentials::refresh_all(list, ex, script.source());
        co_await kavo_test::sleep_for(20ms);
        EXPECT_EQ(*script.calls, 3);
        if (*script.calls != 3) co_return;
        // Two hours out is later than the current expiry of about 40 s, so the new token replaces
        // the credential and the phase returns to Idle.
        const auto later = kavo_test::token_text({{"uid", "renewed"}, {"exp", kavo_test::epoch_in(7200)}});
        script.answer(later);
        co_await kavo_test::sleep_for(20ms);
        EXPECT_EQ(slot->renewal().phase, RenewalPhase::Idle);
        EXPECT_EQ(slot->current()->claims.uid, "renewed");
        EXPECT_EQ(slot->current()->token, later);
    });
}

TEST(Credentials, PostponementOfTheNextRenewal) {
    kavo_test::run_coro([]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        CredentialList list;
        ScriptedSource script;
        // refresh_at 0.2 s ago: the next is due in about a second.
        auto recent = aged_slot(list, 30s, 60s + 29800ms, "recent");
        Credentials::refresh_all(list, ex, script.source());
        co_await kavo_test::sleep_for(20ms);
        const UtcTime now = UtcTime::now();
        EXPECT_GT(recent->credential().refresh_at, now + 800ms);
        EXPECT_LT(recent->credential().refresh_at, now + 1100ms);
        // Settles the pending renewal so that no call is left waiting when the coroutine ends.
        script.answer(vask::common::fail(std::string("x")));
        co_await kavo_test::sleep_for(20ms);
    });
}

TEST(Credentials, TickKeepsLiveUnexpiredSlotsInOrder) {
    kavo_test::run_coro([]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        CredentialList list;
        ScriptedSource script;
        auto a = aged_slot(list, 0s, 3600s, "a");
        auto dropped1 = aged_slot(list, 0s, 3600s, "d1");
        auto b = aged_slot(list, 0s, 3600s, "b");
        auto dropped2 = aged_slot(list, 0s, 3600s, "d2");
        // Credential::make at the installation time puts expires_at at installed + 10 s, which is
        // 10 s ago. Its refresh_at has also passed, so the tick starts a renewal for it.
        auto expired = aged_slot(list, 20s, -100s, "expired");  // expires_at = installed + 10 s, 10 s ago
        auto c = aged_slot(list, 0s, 3600s, "c");
        // Releasing the test's handles leaves these two slots unheld; the tick must then drop
        // them, so the list does not keep slots alive.
        dropped1.reset();
        dropped2.reset();
        Credentials::refresh_all(list, ex, script.source());
        std::vector<std::string> kept;
        for (const auto& slot : Credentials::list(list)) kept.push_back(slot->current()->claims.uid);
        // The tick leaves out the released slots and the expired one, and keeps the rest in their
        // insertion order.
        EXPECT_EQ(kept, (std::vector<std::string>{"a", "b", "c"}));
        // The expired slot was due too: its renewal runs, though it has left the list.
        co_await kavo_test::sleep_for(20ms);
        // The fresh slots are not due for an hour, so the expired slot is the only one renewed.
        EXPECT_EQ(*script.calls, 1);
        script.answer(vask::common::fail(std::string("x")));
        co_await kavo_test::sleep_for(20ms);
        // The test's own handle keeps the expired slot alive, so its renewal still reaches Failed
        // after it has left the list.
        EXPECT_EQ(expired->renewal().phase, RenewalPhase::Failed);
    });
}

}  // namespace
