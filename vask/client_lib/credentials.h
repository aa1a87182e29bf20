// A room's credential: the decoded room token it presents to the server, with the times at which it should be
// renewed and at which it counts as expired. It lives in a slot shared by the room task (which reads it), the
// gateway step (which replaces it) and renewals; the pool holds the slots weakly and, on every tick, starts a
// renewal of each one that is due: the room's server is asked for a reconnect token, which replaces the
// credential only if it expires later.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "vask/client_lib/weak_room_handle.h"
#include "vask/common/auth/token.h"
#include "vask/common/auth/utc_time.h"
#include "vask/common/result.h"

namespace vask::client_lib {

using SharedToken = std::shared_ptr<const common::auth::ParsedToken>;

struct Credential {
    SharedToken token;
    common::auth::UtcTime refresh_at;  // when a renewal becomes due
    common::auth::UtcTime expires_at;  // when the credential leaves the pool's renewal list

    // refresh_at = the later of exp - 60 s and now + 5 s; expires_at = the later of exp and now + 10 s. A token
    // without exp expires at the latest representable time (and so is never renewed in practice).
    static Credential make(SharedToken token, common::auth::UtcTime now);
};

enum class RenewalPhase { Running, Idle, Failed };

struct RenewalStatus {
    common::auth::UtcTime since;
    RenewalPhase phase = RenewalPhase::Idle;
    std::string failure;  // Failed: why
};

class Credentials;
using CredentialList = std::vector<std::weak_ptr<Credentials>>;

// Asks the room's server for a fresh token on the credential's behalf: the token text, or why there is none.
using TokenSource = std::function<asio::awaitable<common::Result<std::string, std::string>>(const Credentials&)>;

class Credentials {
public:
    Credentials(SharedToken token, WeakRoomHandle room, common::auth::UtcTime now);

    // The decoded token in use.
    SharedToken current() const;
    Credential credential() const;
    // The gateway step's replacement: unconditional.
    void replace(Credential credential);
    // A renewal's replacement: only a credential that expires strictly later is taken; otherwise the failure
    // text that names both expiry times.
    common::Result<void, std::string> replace_if_later(Credential credential);

    RenewalStatus renewal() const;
    const WeakRoomHandle& room() const { return room_; }

    // Makes the slot of a room, appends a weak reference to it to the pool's list and returns it.
    static std::shared_ptr<Credentials> add(CredentialList& list, SharedToken token, WeakRoomHandle room);
    // The live slots of the list, in order.
    static std::vector<std::shared_ptr<Credentials>> list(const CredentialList& list);

    // The pool tick's check of one entry: whether it stays in the list (its slot is alive and not expired). A due
    // credential gets a renewal task on `executor`, unless a renewal of this slot is still running.
    static bool check_refresh(const std::weak_ptr<Credentials>& entry, const asio::any_io_executor& executor,
                              const TokenSource& source, common::auth::UtcTime now);
    // Keeps exactly the entries for which check_refresh says so, in order.
    static void refresh_all(CredentialList& list, const asio::any_io_executor& executor, const TokenSource& source);

    // One renewal: postpones the next one, asks `source` for a token and installs it if it expires later.
    static asio::awaitable<void> renew(std::shared_ptr<Credentials> self, TokenSource source);

private:
    void set_renewal(RenewalPhase phase, std::string failure);

    const WeakRoomHandle room_;
    mutable std::mutex current_mutex_;
    Credential current_;
    mutable std::mutex renewal_mutex_;
    RenewalStatus renewal_;
    std::atomic<bool> renewing_{false};
};

namespace credentials {

// How long a renewal waits for the server's answer before it counts as failed.
inline constexpr std::chrono::seconds answer_limit{10};

}  // namespace credentials
}  // namespace vask::client_lib
