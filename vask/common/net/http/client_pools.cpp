/*
 * Hands out the two curl shares that a client's transfers use and takes them back. take picks the
 * primary or the overflow slot by counting the primary's live transfers per first hop; ended
 * undoes that count and stamps the moment a slot's last transfer ended; expire drops the slots
 * whose idle time is up and reports the next such moment. Each ClientPool wraps one curl share
 * whose lock callbacks pick a mutex per kind of shared data. Each take needs exactly one later
 * ended with the same pool and hop, or the per-hop counts and transfer counts drift.
 */
#include "vask/common/net/http/client_pools.h"

#include <algorithm>

namespace vask::common::http::detail {

// When curl_share_init fails, every setopt is skipped and the pool lives on with a null share.
// USERDATA is this object, which the callbacks cast back to reach locks_; copying is deleted, so
// that pointer stays tied to this one object.
ClientPool::ClientPool() {
    share_ = curl_share_init();
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ClientPool::lock_share_data);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ClientPool::unlock_share_data);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

ClientPool::~ClientPool() {
    // Closes the pool's connections. No easy handle uses the share any more: each holds the pool until it goes.
    if (share_ != nullptr) curl_share_cleanup(share_);
}

// The access mode (shared or single) is ignored, so every lock is exclusive; the modulo keeps the
// index inside locks_.
void ClientPool::lock_share_data(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<ClientPool*>(user)->locks_[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].lock();
}

void ClientPool::unlock_share_data(CURL*, curl_lock_data data, void* user) {
    static_cast<ClientPool*>(user)->locks_[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
}

// operator[] adds a zero count for a new hop. Example: with 8 primary transfers to "a:443", a 9th
// gets the overflow and leaves the count at 8; once one of them ends the count is 7 and the next
// goes to the primary again.
std::shared_ptr<ClientPool> ClientPools::take(const std::string& hop) {
    std::size_t& on_hop = primary_hops_[hop];
    Slot& slot = on_hop < kKeptPerHop ? primary_ : overflow_;
    if (&slot == &primary_) ++on_hop;
    if (!slot.pool) slot.pool = std::make_shared<ClientPool>();
    ++slot.transfers;
    return slot.pool;
}

// A pool that matches neither slot was let go earlier and is ignored; the zero check keeps a count
// from wrapping below zero.
void ClientPools::ended(const ClientPool* pool, const std::string& hop, Clock::time_point now) {
    Slot* slot = nullptr;
    if (pool == primary_.pool.get()) {
        slot = &primary_;
        if (auto it = primary_hops_.find(hop); it != primary_hops_.end() && --it->second == 0) primary_hops_.erase(it);
    } else if (pool == overflow_.pool.get()) {
        slot = &overflow_;
    }
    if (slot == nullptr || slot->transfers == 0) return;
    if (--slot->transfers == 0) slot->idle_since = now;
}

// Example: primary idle since t with a 90 s limit goes at t+90 s; the overflow uses min(limit, 1
// s). A slot with live transfers sets no deadline.
std::optional<ClientPools::Clock::time_point> ClientPools::expire(Clock::time_point now, Clock::duration idle_limit,
                                                                  bool alone, bool& holds) {
    std::optional<Clock::time_point> next;
    const auto check = [&](Slot& slot, Clock::duration limit) {
        if (!slot.pool || slot.transfers > 0) return;
        if (alone || now - slot.idle_since >= limit) {
            slot = Slot{};
            return;
        }
        const auto at = slot.idle_since + limit;
        if (!next || at < *next) next = at;
    };
    check(primary_, idle_limit);
    check(overflow_, std::min<Clock::duration>(idle_limit, kOverflowLinger));
    holds = primary_.pool != nullptr || overflow_.pool != nullptr;
    return next;
}

// Transfers still holding the old pools keep them alive; their later ended calls match neither
// slot and do nothing.
void ClientPools::let_go() {
    primary_ = Slot{};
    overflow_ = Slot{};
    primary_hops_.clear();
}

}  // namespace vask::common::http::detail
