// A client's connection pools, which the HTTP thread (http_thread.h) hands its transfers and lets go of.
//
// A pool is one curl share: the connections, DNS answers and TLS sessions of the transfers that use it. Its
// connections close when it goes, which is once neither the HTTP thread nor a transfer holds it.
//
// Each client has a primary pool and, while more of its requests to one host run at once than the primary keeps
// connections for, an overflow pool:
// - A transfer gets the primary pool while fewer than kKeptPerHop of the client's transfers to its first hop (its
//   host, or its proxy) use the primary, and the overflow pool otherwise. So the primary holds at most that many
//   connections to a host, and the overflow as many as the requests beyond them needed at once.
// - curl closes no connection a transfer has finished with (the HTTP thread lifts its bound out of reach): the
//   next transfer of the pool takes it over, however many run at once.
// - The overflow pool is let go once it has had no transfer for kOverflowLinger (so what a burst of requests left
//   idle falls back to the primary's few); the primary once it has had none for the idle limit. Both go sooner
//   once neither the client nor a transfer holds the client's pools: not at that moment, but at the end of the
//   HTTP thread's next turn, where it looks at its pools. When the thread itself held the last transfer, that is
//   the turn in which it ended it; otherwise the turn of the thread's next wake-up (a request started or stopped,
//   curl's sockets or timers, HttpThread::let_go_of_pools), which comes at the latest when the time above is up.
//   Both go also when told to (let_go). A pool let go while transfers use it lives on until the last of them has
//   ended; later transfers get new pools.
// - Within a pool in use, each transfer has curl close the connections left unused longer than the idle limit
//   (CURLOPT_MAXAGE_CONN, applied when the transfer looks for a connection).
//
// Only the HTTP thread calls ClientPools; a client and each of its transfers hold it, so that it outlives them
// while the thread needs it. A ClientPool may be used and let go on any thread.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace vask::common::http::detail {

class ClientPool {
public:
    ClientPool();
    ~ClientPool();
    ClientPool(const ClientPool&) = delete;
    ClientPool& operator=(const ClientPool&) = delete;

    // The share for CURLOPT_SHARE; null when curl could not make one (the transfers then share nothing).
    CURLSH* share() const { return share_; }

private:
    // The share's lock callbacks: one mutex for each kind of data the share holds.
    static void lock_share_data(CURL*, curl_lock_data data, curl_lock_access, void* user);
    static void unlock_share_data(CURL*, curl_lock_data data, void* user);

    CURLSH* share_ = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

class ClientPools {
public:
    using Clock = std::chrono::steady_clock;

    // Connections to one first hop that the primary pool holds at most (and so keeps open when idle).
    static constexpr std::size_t kKeptPerHop = 8;
    // How long the overflow pool stays after its last transfer (shorter when the idle limit is).
    static constexpr std::chrono::milliseconds kOverflowLinger{1000};

    // The pool for a transfer to `hop` that starts now.
    std::shared_ptr<ClientPool> take(const std::string& hop);
    // A transfer that took `pool` for `hop` has ended (nothing to do once that pool has been let go).
    void ended(const ClientPool* pool, const std::string& hop, Clock::time_point now);
    // Lets go of each pool that is idle and has been for its limit (at once when `alone`: nobody else holds these
    // pools). When the next pool would go, or none when no idle pool is held; `holds` tells whether a pool is left.
    std::optional<Clock::time_point> expire(Clock::time_point now, Clock::duration idle_limit, bool alone, bool& holds);
    // Lets go of both pools now.
    void let_go();

private:
    struct Slot {
        std::shared_ptr<ClientPool> pool;
        std::size_t transfers = 0;
        Clock::time_point idle_since{};
    };

    Slot primary_;
    Slot overflow_;
    std::unordered_map<std::string, std::size_t> primary_hops_;  // the primary's transfers per first hop
};

}  // namespace vask::common::http::detail
