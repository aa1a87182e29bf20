// The HTTP thread's loop: let go of the pools when told to, take new and stopped transfers, let held look-ups go,
// run curl, hand out finished transfers, wait for sockets, curl's timers or a wake-up.
#include "vask/common/net/http/http_thread.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <unordered_map>
#include <utility>

namespace vask::common::http::detail {
namespace {

using Clock = std::chrono::steady_clock;

// With nothing to do the thread waits for a wake-up; this only bounds each wait.
constexpr int kIdleWaitMs = 60'000;
// How long process exit waits for the thread.
constexpr std::chrono::milliseconds kExitLimit{2000};
// curl's bound on a connection cache, out of reach: curl would close the connection a transfer has just finished
// with when its cache (busy connections included) holds more than that. The pools keep themselves small instead.
constexpr long kNoCacheBound = std::numeric_limits<int>::max();

std::atomic<HttpThread*> started_thread{nullptr};
std::atomic<std::chrono::milliseconds::rep> idle_limit_ms{HttpThread::kIdleLimit.count()};

// Whether the transfer has its look-up's answer (or needed none): curl stamps the end of name resolution on
// every transfer that got past it, a reused connection included.
bool past_lookup(CURL* easy) {
    for (const CURLINFO info : {CURLINFO_NAMELOOKUP_TIME_T, CURLINFO_CONNECT_TIME_T, CURLINFO_PRETRANSFER_TIME_T}) {
        curl_off_t us = 0;
        if (curl_easy_getinfo(easy, info, &us) == CURLE_OK && us > 0) return true;
    }
    return false;
}

// Stops the thread at process exit, before the libraries it uses clean up: it is made after curl's global
// initialisation (and so after the TLS library registered its own exit handler), so it runs first.
struct StopAtExit {
    HttpThread* thread;
    ~StopAtExit() { thread->close(kExitLimit); }
};

// What the loop holds: the running transfers by easy handle, per look-up key the one transfer whose look-up runs
// with the transfers waiting for it, and the clients' pools it keeps.
class Transfers {
public:
    Transfers(CURLM* multi, std::atomic<std::size_t>& held) : multi_(multi), held_(held) {}

    void take(std::shared_ptr<ThreadTransfer> t) {
        if (const auto& pools = t->pools()) {
            kept_.try_emplace(pools.get(), pools);
            t->use_pool(pools->take(t->first_hop()));
        }
        const std::string& key = t->lookup_key();
        if (!key.empty()) {
            auto [it, fresh] = lookups_.try_emplace(key);
            if (!fresh) {
                it->second.waiting.push_back(std::move(t));
                return;
            }
            it->second.first = t.get();
        }
        add(std::move(t));
    }

    void stop_transfer(const std::shared_ptr<ThreadTransfer>& t) {
        if (auto it = running_.find(t->easy()); it != running_.end()) {
            end(it, std::nullopt);
            return;
        }
        for (auto& [key, lookup] : lookups_) {
            auto w = std::find(lookup.waiting.begin(), lookup.waiting.end(), t);
            if (w == lookup.waiting.end()) continue;
            auto held = std::move(*w);
            lookup.waiting.erase(w);
            finish(*held, std::nullopt, {});
            return;
        }
    }

    // Runs curl and hands out what finished.
    void run_curl() {
        int still_running = 0;
        curl_multi_perform(multi_, &still_running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            const CURLcode code = msg->data.result;
            if (auto it = running_.find(msg->easy_handle); it != running_.end()) end(it, code);
        }
        release_lookups();
    }

    // Ends the held transfers whose time ran out while they waited; the time until the next such end.
    std::optional<Clock::duration> expire_waiting() {
        std::optional<Clock::duration> next;
        const auto now = Clock::now();
        for (auto& [key, lookup] : lookups_) {
            for (auto w = lookup.waiting.begin(); w != lookup.waiting.end();) {
                const auto deadline = (*w)->deadline();
                if (deadline && *deadline <= now) {
                    auto held = std::move(*w);
                    w = lookup.waiting.erase(w);
                    finish(*held, CURLE_OPERATION_TIMEDOUT, {});
                    continue;
                }
                if (deadline && (!next || *deadline - now < *next)) next = *deadline - now;
                ++w;
            }
        }
        return next;
    }

    // Lets go of the kept pools whose time has come; when the next one would go.
    std::optional<Clock::time_point> expire_pools() {
        std::optional<Clock::time_point> next;
        const auto now = Clock::now();
        const std::chrono::milliseconds limit = HttpThread::idle_limit();
        for (auto it = kept_.begin(); it != kept_.end();) {
            bool holds = false;
            // Held by the thread alone: the client has gone, and so have its transfers.
            const bool alone = it->second.use_count() == 1;
            const auto at = it->second->expire(now, limit, alone, holds);
            if (at && (!next || *at < *next)) next = at;
            it = holds ? std::next(it) : kept_.erase(it);
        }
        return next;
    }

    void let_go_of_pools() {
        for (auto& [key, pools] : kept_) pools->let_go();
        kept_.clear();
    }

    void end_all() {
        while (!running_.empty()) end(running_.begin(), std::nullopt);
        for (auto& [key, lookup] : lookups_) {
            for (auto& held : lookup.waiting) finish(*held, std::nullopt, {});
        }
        lookups_.clear();
        kept_.clear();
    }

private:
    struct Lookup {
        ThreadTransfer* first = nullptr;  // running; its look-up fills the DNS cache the others will use
        std::deque<std::shared_ptr<ThreadTransfer>> waiting;
    };
    using Running = std::unordered_map<CURL*, std::shared_ptr<ThreadTransfer>>;

    void add(std::shared_ptr<ThreadTransfer> t) {
        CURL* easy = t->easy();
        std::optional<CURLcode> refused;
        if (const auto deadline = t->deadline()) {
            // curl counts its limit from here; the request's counts from its start.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) {
                refused = CURLE_OPERATION_TIMEDOUT;
            } else {
                curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
            }
        }
        if (!refused && curl_multi_add_handle(multi_, easy) != CURLM_OK) refused = CURLE_OUT_OF_MEMORY;
        if (refused) {
            forget_first(t.get(), *refused);
            finish(*t, *refused, {});
            return;
        }
        running_.emplace(easy, std::move(t));
    }

    void end(Running::iterator it, std::optional<CURLcode> code) {
        auto t = std::move(it->second);
        running_.erase(it);
        curl_multi_remove_handle(multi_, t->easy());
        forget_first(t.get(), code);
        finish(*t, code, code ? t->error_text() : std::string());
    }

    void finish(ThreadTransfer& t, std::optional<CURLcode> code, const std::string& text) {
        --held_;
        if (const auto& pools = t.pools()) pools->ended(t.pool().get(), t.first_hop(), Clock::now());
        t.finished(code, text);
    }

    // A first transfer ended (`code` as for `finished`). Once it has its look-up's answer the others go and find
    // it in the DNS cache. When its look-up failed, they end with the same failure: curl keeps no failed
    // answers, so each would look the name up again in turn. When it ended before its look-up did, the next
    // waiting one does the look-up instead.
    void forget_first(ThreadTransfer* t, std::optional<CURLcode> code) {
        const std::string& key = t->lookup_key();
        if (key.empty()) return;
        auto it = lookups_.find(key);
        if (it == lookups_.end() || it->second.first != t) return;
        if (past_lookup(t->easy()) || it->second.waiting.empty()) {
            release(it);
            return;
        }
        // Without an answer, a resolve error is the look-up's own: the name (or the proxy's, when the key is
        // the proxy's) could not be resolved.
        if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) {
            auto waiting = std::move(it->second.waiting);
            lookups_.erase(it);
            const std::string text = t->error_text();
            for (auto& held : waiting) finish(*held, code, text);
            return;
        }
        auto next = std::move(it->second.waiting.front());
        it->second.waiting.pop_front();
        it->second.first = next.get();
        add(std::move(next));
    }

    // Lets every transfer waiting behind a first that has its answer go: they find it in the DNS cache.
    void release_lookups() {
        for (auto it = lookups_.begin(); it != lookups_.end();) {
            auto first = running_.find(it->second.first->easy());
            if (first != running_.end() && past_lookup(first->first)) {
                it = release(it);
            } else {
                ++it;
            }
        }
    }

    std::map<std::string, Lookup>::iterator release(std::map<std::string, Lookup>::iterator it) {
        auto waiting = std::move(it->second.waiting);
        it = lookups_.erase(it);
        for (auto& t : waiting) add(std::move(t));  // keyless now: they no longer wait
        return it;
    }

    CURLM* multi_;
    std::atomic<std::size_t>& held_;
    Running running_;
    std::map<std::string, Lookup> lookups_;
    // The pools the thread keeps, by client.
    std::unordered_map<const ClientPools*, std::shared_ptr<ClientPools>> kept_;
};

}  // namespace

HttpThread& HttpThread::instance() {
    // Never destroyed: a thread that is still running at exit, or a late caller, finds it intact.
    static HttpThread* const thread = [] {
        auto* made = new HttpThread();
        started_thread.store(made);
        return made;
    }();
    static const StopAtExit stop_at_exit{thread};
    return *thread;
}

HttpThread* HttpThread::if_started() { return started_thread.load(); }

std::chrono::milliseconds HttpThread::idle_limit() { return std::chrono::milliseconds(idle_limit_ms.load()); }

void HttpThread::set_idle_limit(std::optional<std::chrono::milliseconds> limit) {
    idle_limit_ms.store(limit.value_or(kIdleLimit).count());
    if (HttpThread* thread = if_started()) {
        std::lock_guard lock(thread->mutex_);
        if (!thread->closing_ && thread->multi_ != nullptr) curl_multi_wakeup(thread->multi_);
    }
}

HttpThread::HttpThread() : multi_(curl_multi_init()) {
    // The multi handle's bound applies to each pool's cache; the pools keep themselves small (client_pools.h).
    if (multi_ != nullptr) curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kNoCacheBound);
    thread_ = std::thread([this] { run(); });
}

bool HttpThread::start(std::shared_ptr<ThreadTransfer> transfer) {
    std::lock_guard lock(mutex_);
    if (closing_ || multi_ == nullptr) return false;
    incoming_.push_back(std::move(transfer));
    ++held_;
    curl_multi_wakeup(multi_);
    return true;
}

void HttpThread::stop(std::shared_ptr<ThreadTransfer> transfer) {
    std::lock_guard lock(mutex_);
    if (closing_ || multi_ == nullptr) return;
    stopping_.push_back(std::move(transfer));
    curl_multi_wakeup(multi_);
}

void HttpThread::let_go_of_pools() {
    std::lock_guard lock(mutex_);
    if (closing_ || multi_ == nullptr) return;
    let_go_ = true;
    curl_multi_wakeup(multi_);
}

std::size_t HttpThread::transfers() const { return held_.load(); }

bool HttpThread::close(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!closing_) {
        closing_ = true;
        if (multi_ != nullptr) curl_multi_wakeup(multi_);
    }
    if (!thread_.joinable()) return ended_;
    const bool ended = ended_cv_.wait_for(lock, limit, [this] { return ended_; });
    lock.unlock();
    if (ended) {
        thread_.join();
    } else {
        thread_.detach();
    }
    return ended;
}

void HttpThread::run() {
    // Its own name, not that of the thread that happened to start it; curl's resolver threads take it from here.
    pthread_setname_np(pthread_self(), "kavo http");
    if (multi_ != nullptr) {
        Transfers transfers(multi_, held_);
        std::vector<std::shared_ptr<ThreadTransfer>> incoming;
        std::vector<std::shared_ptr<ThreadTransfer>> stopping;
        for (;;) {
            bool closing = false;
            bool let_go = false;
            {
                std::lock_guard lock(mutex_);
                incoming.swap(incoming_);
                stopping.swap(stopping_);
                closing = closing_;
                let_go = std::exchange(let_go_, false);
            }
            // The pools go before the new transfers are taken: a request that came with the call to let go of
            // them gets a new pool, not one of the connections that call was to close.
            if (let_go) transfers.let_go_of_pools();
            // New ones before stops: a stop may follow its start within one turn.
            for (auto& t : incoming) transfers.take(std::move(t));
            incoming.clear();
            for (auto& t : stopping) transfers.stop_transfer(t);
            stopping.clear();
            if (closing) {
                transfers.end_all();
                break;
            }
            transfers.run_curl();
            auto next_expiry = transfers.expire_waiting();
            if (const auto pools_due = transfers.expire_pools()) {
                const auto due = *pools_due - Clock::now();
                if (!next_expiry || due < *next_expiry) next_expiry = due;
            }
            int wait_ms = kIdleWaitMs;
            if (next_expiry) {
                const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next_expiry).count();
                wait_ms = static_cast<int>(std::clamp<long long>(ms, 1, kIdleWaitMs));
            }
            curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
        }
        // The loop was the multi handle's only user, and wake-ups stopped with `closing_`. The pools have gone
        // with `end_all` (or go with the last transfer that holds one).
        curl_multi_cleanup(multi_);
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    ended_cv_.notify_all();
}

}  // namespace vask::common::http::detail
