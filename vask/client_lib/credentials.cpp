// Credential times, the credential slot and its renewal.
#include "vask/client_lib/credentials.h"


#include "vask/common/async/join_handle.h"

namespace vask::client_lib {


namespace {
using common::auth::UtcTime;
using std::chrono::seconds;
}  // namespace

// Worked example: with exp at now + 300 s, refresh_at = now + 240 s and expires_at = now + 300 s;
// with exp at now + 30 s, exp - 60 s is past, so refresh_at = now + 5 s and expires_at = now + 30
// s.
Credential Credential::make(SharedToken token, UtcTime now) {
    const UtcTime exp = token->claims.expiry();
    // A token that expires within a minute of the earliest representable time is treated as expired already.
    const UtcTime refresh_at = std::max(exp - seconds(60), now + seconds(5));
    // Since exp - 60 s < exp and now + 5 s < now + 10 s, refresh_at always comes strictly before
    // expires_at, so a slot is due for renewal before it leaves the pool's list.
    const UtcTime expires_at = std::max(exp, now + seconds(10));
    return Credential{std::move(token), refresh_at, expires_at};
}

Credentials::Credentials(SharedToken token, WeakRoomHandle room, UtcTime now)
    : room_(std::move(room)), current_(Credential::make(std::move(token), now)), renewal_{now, RenewalPhase::Idle, {}} {}

SharedToken Credentials::current() const {
    std::lock_guard lock(current_mutex_);
    return current_.token;
}

Credential Credentials::credential() const {
    std::lock_guard lock(current_mutex_);
    return current_;
}

void Credentials::replace(Credential credential) {
    // Declared before the guard, so it is destroyed after the guard unlocks; the previous token's
    // last reference is dropped outside the mutex.
    Credential old;  // released outside the lock
    std::lock_guard lock(current_mutex_);
    old = std::exchange(current_, std::move(credential));
}

common::Result<void, std::string> Credentials::replace_if_later(Credential credential) {
    Credential old;
    std::lock_guard lock(current_mutex_);
    // Strict comparison: a new credential with the same expiry is refused with the failure text.
    if (current_.expires_at < credential.expires_at) {
        old = std::exchange(current_, std::move(credential));
        return {};
    }
    return common::fail("new credential(" + credential.expires_at.to_string() + ") expires before existing credential(" +
                        current_.expires_at.to_string() + ")");
}

RenewalStatus Credentials::renewal() const {
    std::lock_guard lock(renewal_mutex_);
    return renewal_;
}

void Credentials::set_renewal(RenewalPhase phase, std::string failure) {
    std::lock_guard lock(renewal_mutex_);
    // Every phase change restamps `since` with the current time.
    renewal_ = RenewalStatus{UtcTime::now(), phase, std::move(failure)};
}

// The caller owns the slot; the list keeps only a weak reference, so the entry goes dead once the
// room lets go of it.
std::shared_ptr<Credentials> Credentials::add(CredentialList& list, SharedToken token, WeakRoomHandle room) {
    auto slot = std::make_shared<Credentials>(std::move(token), std::move(room), UtcTime::now());
    list.push_back(slot);
    return slot;
}

std::vector<std::shared_ptr<Credentials>> Credentials::list(const CredentialList& list) {
    std::vector<std::shared_ptr<Credentials>> out;
    // Dead entries are skipped here but stay in the list; only refresh_all removes them.
    for (const auto& entry : list) {
        if (auto slot = entry.lock()) out.push_back(std::move(slot));
    }
    return out;
}

bool Credentials::check_refresh(const std::weak_ptr<Credentials>& entry, const asio::any_io_executor& executor,
                                const TokenSource& source, UtcTime now) {
    auto self = entry.lock();
    if (!self) return false;
    bool due;
    bool expired;
    {
        std::lock_guard lock(self->current_mutex_);
        // Strict comparisons: at exactly refresh_at the credential is not yet due, and at exactly
        // expires_at it is not yet expired.
        due = self->current_.refresh_at < now;
        expired = self->current_.expires_at < now;
    }
    // One renewal per slot at a time: a slow answer must not pile up further requests on the connection.
    if (due && !self->renewing_.exchange(true)) {
        common::spawn(executor, renew(self, source));
    }
    // A due and expired slot still gets its renewal started, but it leaves the list and is never
    // checked again.
    return !expired;
}

void Credentials::refresh_all(CredentialList& list, const asio::any_io_executor& executor, const TokenSource& source) {
    CredentialList kept;
    kept.reserve(list.size());
    for (auto& entry : list) {
        // Each entry is checked against its own current time; the rebuilt list keeps the survivors
        // in their original order.
        if (check_refresh(entry, executor, source, UtcTime::now())) kept.push_back(std::move(entry));
    }
    list = std::move(kept);
}

asio::awaitable<void> Credentials::renew(std::shared_ptr<Credentials> self, TokenSource source) {
    // Clears the running mark however the renewal ends (also when its task is dropped).
    struct Done {
        // Raw pointer is enough: `self` keeps the slot alive for the whole coroutine frame,
        // including the destructor of `done`.
        Credentials* slot;
        ~Done() { slot->renewing_.store(false); }
    } done{self.get()};
    // Also sets the mark when renew is started without going through check_refresh.
    self->renewing_.store(true);
    {
        std::lock_guard lock(self->current_mutex_);
        // Example: with refresh_at at now - 2 s, this gives min(now + 3 s, now + 1 s) = now + 1 s,
        // so a failed renewal becomes due again about a second later.
        self->current_.refresh_at = std::min(self->current_.refresh_at + seconds(5), UtcTime::now() + seconds(1));
    }
    self->set_renewal(RenewalPhase::Running, {});

    // The slot's mutexes are not held across the await.
    auto fetched = co_await source(*self);
    if (!fetched.ok()) {
        self->set_renewal(RenewalPhase::Failed, std::move(fetched).error());
        co_return;
    }
    auto parsed = common::auth::verify(std::move(*fetched));
    if (!parsed.ok()) {
        self->set_renewal(RenewalPhase::Failed, "parse of renewal token failed; " + parsed.error().to_string());
        co_return;
    }
    auto token = std::make_shared<const common::auth::ParsedToken>(std::move(*parsed));
    // Refresh and expiry times are computed from the time the answer arrived, not from when the
    // renewal began.
    auto replaced = self->replace_if_later(Credential::make(std::move(token), UtcTime::now()));
    if (replaced.ok()) {
        self->set_renewal(RenewalPhase::Idle, {});
    } else {
        self->set_renewal(RenewalPhase::Failed, std::move(replaced).error());
    }
}

}  // namespace vask::client_lib
