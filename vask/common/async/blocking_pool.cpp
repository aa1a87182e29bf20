// The blocking pool's threads, its queue and its bounded shutdown, and the Asio service that gives each
// execution context its own pool.
#include "vask/common/async/blocking_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

namespace vask::common {

struct BlockingPool::Core : std::enable_shared_from_this<BlockingPool::Core> {
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable threads_done;
    std::deque<std::shared_ptr<detail::BlockingJob>> queue;
    std::unordered_set<detail::BlockingJob*> running;
    std::size_t live = 0;  // threads alive
    std::size_t idle = 0;  // threads waiting for work
    std::size_t max_threads = 4;
    std::chrono::milliseconds keep_alive{10000};
    bool closed = false;

    // Runs on each pool thread; holds the core alive while it runs, so a thread that outlives the pool's
    // owner (a shutdown that stopped waiting) touches nothing freed.
    static void thread_main(std::shared_ptr<Core> core) {
        std::unique_lock lock(core->mutex);
        for (;;) {
            if (core->queue.empty() && !core->closed) {
                ++core->idle;
                const bool woke = core->work_ready.wait_for(lock, core->keep_alive,
                                                            [&] { return !core->queue.empty() || core->closed; });
                --core->idle;
                if (!woke) break;  // idle for keep_alive: this thread ends
            }
            if (core->queue.empty()) break;  // closed and nothing left
            auto job = std::move(core->queue.front());
            core->queue.pop_front();
            core->running.insert(job.get());
            lock.unlock();
            job->run(job->stop.get_token());
            lock.lock();
            core->running.erase(job.get());
            lock.unlock();
            job.reset();  // released outside the lock: it may hold anything
            lock.lock();
        }
        --core->live;
        core->threads_done.notify_all();
    }
};

namespace {

class BlockingPoolService : public asio::execution_context::service {
public:
    using key_type = BlockingPoolService;
    inline static asio::execution_context::id id;

    explicit BlockingPoolService(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), pool_(std::make_shared<BlockingPool::Core>()) {}

    BlockingPool& pool() { return pool_; }

private:
    // The context is going away: the same bounded wait as a runtime's shutdown.
    void shutdown() override { pool_.shutdown(std::chrono::seconds(1)); }

    BlockingPool pool_;
};

}  // namespace

BlockingPool& BlockingPool::of_context(asio::execution_context& ctx) {
    return asio::use_service<BlockingPoolService>(ctx).pool();
}

BlockingPool* BlockingPool::find(asio::execution_context& ctx) {
    if (!asio::has_service<BlockingPoolService>(ctx)) return nullptr;
    return &asio::use_service<BlockingPoolService>(ctx).pool();
}

void BlockingPool::set_limits(std::size_t max_threads, std::chrono::milliseconds keep_alive) {
    std::lock_guard lock(core_->mutex);
    core_->max_threads = max_threads == 0 ? 1 : max_threads;
    core_->keep_alive = keep_alive;
}

bool BlockingPool::submit(std::shared_ptr<detail::BlockingJob> job) {
    std::unique_lock lock(core_->mutex);
    if (core_->closed) return false;
    core_->queue.push_back(std::move(job));
    if (core_->idle >= core_->queue.size() || core_->live >= core_->max_threads) {
        core_->work_ready.notify_one();
        return true;
    }
    ++core_->live;
    try {
        std::thread(&Core::thread_main, core_).detach();
    } catch (const std::system_error&) {
        --core_->live;
        if (core_->live == 0) {
            // No thread to run it: hand the job back as cancelled.
            auto dropped = std::move(core_->queue.back());
            core_->queue.pop_back();
            lock.unlock();
            dropped->drop();
        }
    }
    return true;
}

bool BlockingPool::shutdown(std::chrono::milliseconds limit) {
    std::deque<std::shared_ptr<detail::BlockingJob>> queued;
    std::unique_lock lock(core_->mutex);
    core_->closed = true;
    queued.swap(core_->queue);
    for (auto* job : core_->running) job->stop.request_stop();
    core_->work_ready.notify_all();
    lock.unlock();
    for (auto& job : queued) job->drop();
    queued.clear();
    lock.lock();
    return core_->threads_done.wait_for(lock, limit, [&] { return core_->live == 0; });
}

std::size_t BlockingPool::threads() const {
    std::lock_guard lock(core_->mutex);
    return core_->live;
}

}  // namespace vask::common
