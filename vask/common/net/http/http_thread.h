// The process-wide HTTP thread: one thread with one curl multi handle runs every request's transfer side by side,
// however many there are (HttpClient::perform waits for its own; async_request completes on the caller's executor).
//
// - The thread starts on first use and lives until process exit, where it is told to stop (its transfers end as
//   stopped, the pools it keeps go) and waited for a bounded time. Its state is never destroyed, so a late call
//   from another thread finds it closed instead of gone.
// - `start` hands a transfer over; the thread adds it to the multi handle at once. `stop` takes it out promptly
//   (from any thread): curl_multi_wakeup ends the thread's wait.
// - Each transfer hears `finished` exactly once, on the HTTP thread, after its easy handle has left the multi
//   handle: with curl's result, or none when it was stopped (or the thread closed) first.
// - When the thread takes a client's transfer it gives it a pool from the client's pools (client_pools.h; only
//   the thread touches those): a finished transfer's connection stays open for the next transfer of its pool,
//   however many run at once, and a second after they are over a client keeps at most kIdleConnections per host
//   (a gateway is one host or a few). The thread keeps a client's pools between its transfers and lets go of
//   them once idle for a while (the primary for the idle limit, kIdleLimit unless a test sets another), once
//   nobody else holds them, and when `let_go_of_pools` says so: their connections close then, or for a pool
//   still in use once its transfers have ended.
// - The thread goes by the name "kavo http", and so do curl's resolver threads, which it starts.
// - Name resolution stays with curl, whose resolver runs one short-lived thread per look-up. To keep that from
//   growing with the number of requests, transfers whose look-up would be the same (same pool, same host name
//   and port to resolve) are let in one at a time until the first has its answer in the pool's DNS cache; the
//   others then find it there. When the first's look-up fails (curl keeps no failed answers), the transfers
//   held behind it end with the same failure and error text instead of looking the name up again one after
//   another; only a first that ends before its look-up does (stopped, or out of time) hands the look-up to the
//   next. IP literals need no look-up and are never held. A held transfer still ends at its request's time
//   limit, counted from its start.
//
// Internal to net/http: HttpClient's requests are its only users.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vask/common/net/http/client_pools.h"

namespace vask::common::http::detail {

// A transfer the HTTP thread drives.
class ThreadTransfer {
public:
    virtual ~ThreadTransfer() = default;
    // The easy handle, set up and not yet started; it stays the transfer's own.
    virtual CURL* easy() const = 0;
    // Transfers with the same non-empty key resolve the same name through the same DNS cache (see above). Read
    // after `use_pool`, which may change it.
    virtual const std::string& lookup_key() const = 0;
    // The client's pools, from which the thread gives the transfer its pool before it starts (`use_pool`); none
    // for a transfer that brings a share of its own.
    virtual const std::shared_ptr<ClientPools>& pools() const = 0;
    // "host:port" of the transfer's first hop: its server, or its proxy.
    virtual const std::string& first_hop() const = 0;
    // On the HTTP thread, before the transfer starts: the pool it is to use (and hold until its easy handle goes).
    virtual void use_pool(std::shared_ptr<ClientPool> pool) = 0;
    // The pool `use_pool` gave it; none before.
    virtual const std::shared_ptr<ClientPool>& pool() const = 0;
    // When a held transfer gives up waiting for its turn (its request's whole-time limit); none: no limit.
    virtual std::optional<std::chrono::steady_clock::time_point> deadline() const = 0;
    // curl's text on the transfer's failure (what its error buffer holds), empty when there is none.
    virtual std::string error_text() const = 0;
    // See the header comment. `code` is curl's result; none when the transfer was stopped before its end. `text`
    // is curl's text on the failure: the transfer's own error_text(), or for a held transfer that ends with the
    // failed look-up it waited for, the error_text() of the transfer whose look-up that was.
    virtual void finished(std::optional<CURLcode> code, const std::string& text) = 0;
};

class HttpThread {
public:
    // Idle connections per host that a client keeps open once its transfers are over.
    static constexpr std::size_t kIdleConnections = ClientPools::kKeptPerHop;
    // How long a client's pools stay without a transfer. In a pool still in use, a connection left unused that long
    // closes when the pool's next transfer starts.
    static constexpr std::chrono::milliseconds kIdleLimit{30'000};

    // The thread, started on first use. curl's global initialisation must have run before.
    static HttpThread& instance();

    // Hands `transfer` to the thread; false once the thread is closing (the transfer is not taken).
    bool start(std::shared_ptr<ThreadTransfer> transfer);
    // Ends `transfer` early if it is still the thread's. Any thread.
    void stop(std::shared_ptr<ThreadTransfer> transfer);

    // Stops the thread: every transfer ends as stopped, later starts are refused; waits at most `limit` for the
    // thread and leaves it to end on its own after that. True when it ended in time. Runs at process exit.
    bool close(std::chrono::milliseconds limit);

    // Lets go of every client's pools: their idle connections close now, those in use once the transfers using
    // them have ended. The transfers the thread takes from then on get new pools: any handed over after this call,
    // and any handed over before it that the thread had not taken yet. Any thread.
    void let_go_of_pools();

    // Transfers the thread holds now, running or waiting for their look-up's turn (for tests).
    std::size_t transfers() const;

    // The thread if it has started, or none. Any thread.
    static HttpThread* if_started();

    // The idle limit in force, and a test's own (kIdleLimit again when none); any thread. A new limit applies to
    // transfers set up after it, and to pools idle at the thread's next turn.
    static std::chrono::milliseconds idle_limit();
    static void set_idle_limit(std::optional<std::chrono::milliseconds> limit);

    HttpThread(const HttpThread&) = delete;
    HttpThread& operator=(const HttpThread&) = delete;

private:
    HttpThread();
    ~HttpThread() = delete;
    void run();

    mutable std::mutex mutex_;
    std::condition_variable ended_cv_;
    bool closing_ = false;
    bool ended_ = false;
    bool let_go_ = false;
    std::vector<std::shared_ptr<ThreadTransfer>> incoming_;
    std::vector<std::shared_ptr<ThreadTransfer>> stopping_;
    std::atomic<std::size_t> held_{0};  // transfers taken by the thread and not yet finished
    CURLM* multi_ = nullptr;
    std::thread thread_;
};

}  // namespace vask::common::http::detail
