// Credential times, the credential slot and its renewal.
#include "vask/client_lib/connect/credentials.h"

#include <cstdio>

#include "vask/common/async/join_handle.h"

namespace vask::client_lib {

namespace credentials {
namespace {

constexpr std::int64_t kNanosPerSec = 1'000'000'000;

// Days since 1970-01-01 to (year, month, day) in the proleptic Gregorian calendar.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Shifts the day count to eras that start on March 1 of year 0, so each leap day falls at the
    // end of a shifted year; an era is a 400-year cycle of 146097 days, and the subtraction for
    // negative z makes the division round down.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // The year within the era, corrected for the 4-, 100- and 400-year leap rules. Example: day 0
    // gives z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, so day 1, month 1 and, after
    // the bump below, year 1970.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March; values 10 and 11 are January and February, which belong to the
    // next calendar year.
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

// Carries nanoseconds into seconds, then saturates at the UtcTime range instead of producing an
// out-of-range time.
common::UtcTime clamp(std::int64_t secs, std::int64_t nanos) {
    const auto n = common::SignedDuration::normalised(secs, nanos);
    if (n.secs < common::UtcTime::kMinSecs) return common::UtcTime::earliest();
    if (n.secs > common::UtcTime::kMaxSecs) return common::UtcTime::latest();
    return {n.secs, static_cast<std::uint32_t>(n.nanos)};
}

}  // namespace

std::string format_time(const common::UtcTime& t) {
    // Floor division by a day: secs -1 gives day -1 and rem 86399, shown as 1969-12-31 23:59:59.
    const std::int64_t days = (t.secs >= 0 ? t.secs : t.secs - 86399) / 86400;
    const std::int64_t rem = t.secs - days * 86400;
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    char buf[96];
    // Negative years print as "-" followed by the absolute value, padded to four digits.
    std::snprintf(buf, sizeof buf, "%s%04lld-%02u-%02u %02lld:%02lld:%02lld", y < 0 ? "-" : "",
                  static_cast<long long>(y < 0 ? -y : y), m, d, static_cast<long long>(rem / 3600),
                  static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60));
    std::string out = buf;
    if (t.nanos != 0) {
        // The fewest of 3, 6 or 9 digits that show the fraction exactly.
        int digits = t.nanos % 1'000'000 == 0 ? 3 : t.nanos % 1000 == 0 ? 6 : 9;
        std::snprintf(buf, sizeof buf, "%09u", t.nanos);
        out += "." + std::string(buf, static_cast<std::size_t>(digits));
    }
    return out + " UTC";
}

common::UtcTime plus(const common::UtcTime& t, common::SignedDuration d) {
    return clamp(t.secs + d.secs, static_cast<std::int64_t>(t.nanos) + d.nanos);
}

common::UtcTime minus(const common::UtcTime& t, common::SignedDuration d) {
    return clamp(t.secs - d.secs, static_cast<std::int64_t>(t.nanos) - d.nanos);
}

}  // namespace credentials

namespace {
using common::SignedDuration;
using common::UtcTime;
}  // namespace

Credential Credential::make(SharedToken token, UtcTime now) {
    const UtcTime exp = token->claims.expiry();
    // Renewal starts 60 s before expiry but never sooner than 5 s from now, and a credential
    // counts as valid for at least 10 s. Example: a token expiring in 30 s gets refresh_at now+5 s
    // and expires_at now+30 s; an already expired one gets now+5 s and now+10 s.
    const UtcTime refresh_at =
        std::max(credentials::minus(exp, SignedDuration::seconds(60)), credentials::plus(now, SignedDuration::seconds(5)));
    const UtcTime expires_at = std::max(exp, credentials::plus(now, SignedDuration::seconds(10)));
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
    Credential old;  // released outside the lock
    std::lock_guard lock(current_mutex_);
    old = std::exchange(current_, std::move(credential));
}

common::Result<void, std::string> Credentials::replace_if_later(Credential credential) {
    // Declared before the guard, so the displaced credential is destroyed after the lock is
    // released.
    Credential old;
    std::lock_guard lock(current_mutex_);
    // Only a strictly later expiry replaces the current credential; an equal one is refused, with
    // both times in the message.
    if (current_.expires_at < credential.expires_at) {
        old = std::exchange(current_, std::move(credential));
        return {};
    }
    return common::fail("new credential(" + credentials::format_time(credential.expires_at) +
                        ") expires before existing credential(" + credentials::format_time(current_.expires_at) + ")");
}

RenewalStatus Credentials::renewal() const {
    std::lock_guard lock(renewal_mutex_);
    return renewal_;
}

void Credentials::set_renewal(RenewalPhase phase, std::string failure) {
    std::lock_guard lock(renewal_mutex_);
    renewal_ = RenewalStatus{UtcTime::now(), phase, std::move(failure)};
}

// The list keeps only a weak entry; the returned shared pointer is what keeps the slot alive.
std::shared_ptr<Credentials> Credentials::add(CredentialList& list, SharedToken token, WeakRoomHandle room) {
    auto slot = std::make_shared<Credentials>(std::move(token), std::move(room), UtcTime::now());
    list.push_back(slot);
    return slot;
}

std::vector<std::shared_ptr<Credentials>> Credentials::list(const CredentialList& list) {
    std::vector<std::shared_ptr<Credentials>> out;
    for (const auto& entry : list) {
        // Released entries are skipped but not removed here; refresh_all prunes the list.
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
        // Strict comparisons: a time equal to now is neither due nor expired yet.
        due = self->current_.refresh_at < now;
        expired = self->current_.expires_at < now;
    }
    // One renewal per slot at a time: a slow answer must not pile up further requests on the connection.
    if (due && !self->renewing_.exchange(true)) {
        // The renewal task holds its own shared pointer, so the slot lives until the task
        // finishes.
        common::spawn(executor, renew(self, source));
    }
    // False for a released or expired slot, which refresh_all then drops from the list; a renewal
    // spawned for it just above still runs.
    return !expired;
}

void Credentials::refresh_all(CredentialList& list, const asio::any_io_executor& executor, const TokenSource& source) {
    CredentialList kept;
    kept.reserve(list.size());
    for (auto& entry : list) {
        if (check_refresh(entry, executor, source, UtcTime::now())) kept.push_back(std::move(entry));
    }
    list = std::move(kept);
}

asio::awaitable<void> Credentials::renew(std::shared_ptr<Credentials> self, TokenSource source) {
    // Clears the running mark however the renewal ends (also when its task is dropped).
    struct Done {
        Credentials* slot;
        // Declared before the store below, so the mark is cleared on every exit path, including
        // destruction of a suspended frame.
        ~Done() { slot->renewing_.store(false); }
    } done{self.get()};
    // Sets the mark even when renew is started without going through check_refresh.
    self->renewing_.store(true);
    {
        std::lock_guard lock(self->current_mutex_);
        // Moves refresh_at forward by at most 5 s and never more than 1 s past now, so a failed
        // renewal is retried soon. Example: a refresh_at 10 s ago becomes 5 s ago and stays due;
        // one equal to now becomes now plus 1 s.
        self->current_.refresh_at = std::min(credentials::plus(self->current_.refresh_at, SignedDuration::seconds(5)),
                                             credentials::plus(UtcTime::now(), SignedDuration::seconds(1)));
    }
    self->set_renewal(RenewalPhase::Running, {});

    auto fetched = co_await source(*self);
    if (!fetched.ok()) {
        self->set_renewal(RenewalPhase::Failed, std::move(fetched).error());
        co_return;
    }
    auto parsed = common::token::verify(std::move(*fetched));
    if (!parsed.ok()) {
        self->set_renewal(RenewalPhase::Failed, "parse of renewal token failed; " + parsed.error().to_string());
        co_return;
    }
    auto token = std::make_shared<const common::token::ParsedToken>(std::move(*parsed));
    // A renewal token that does not outlast the current credential leaves the current one in place
    // and records the refusal as the failure.
    auto replaced = self->replace_if_later(Credential::make(std::move(token), UtcTime::now()));
    if (replaced.ok()) {
        self->set_renewal(RenewalPhase::Idle, {});
    } else {
        self->set_renewal(RenewalPhase::Failed, std::move(replaced).error());
    }
}

}  // namespace vask::client_lib
