// Tearing down: a context destroyed with coroutines parked on our primitives, the runtime's shutdown (cancel,
// drain, stop), and the blocking pool with its bounded shutdown. Meant to run under ASan as well: the checks
// here are that frames are released (no leak) and that wake-ups after the teardown touch nothing freed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tests/cpp/vask/common/async/run.h"
#include "vask/common/async/blocking_pool.h"
#include "vask/common/async/join_handle.h"
#include "vask/common/async/oneshot.h"
#include "vask/common/async/queue.h"
#include "vask/common/async/runtime.h"
#include "vask/common/async/select.h"
#include "vask/common/async/timer.h"
#include "vask/common/async/watch.h"

namespace vask::common {
namespace {

using namespace std::chrono_literals;

// Waits (without a time assertion) until `done` holds; fails the test after a generous limit.
template <class F>
bool eventually(F done) {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The coroutines each own a copy of `alive` and one end of a primitive, so the frames' release shows in
// `alive.use_count()` and in the primitives' other ends.
struct Parked {
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    Sender<int> queue_tx;
    Receiver<int> queue_rx;
    OneshotSender<int> reply_tx;
    OneshotReceiver<int> reply_rx;
    WatchSender<int> cell{0};
    Sender<int> closed_tx;
    Receiver<int> closed_rx;
    std::vector<JoinHandle<void>> tasks;

    Parked() : Parked(make_queue<int>(), make_oneshot<int>(), make_queue<int>()) {}
    Parked(std::pair<Sender<int>, Receiver<int>> q, std::pair<OneshotSender<int>, OneshotReceiver<int>> o,
           std::pair<Sender<int>, Receiver<int>> c)
        : queue_tx(std::move(q.first)), queue_rx(std::move(q.second)), reply_tx(std::move(o.first)),
          reply_rx(std::move(o.second)), closed_tx(std::move(c.first)), closed_rx(std::move(c.second)) {}

    // Starts one task parked in each kind of wait; each task owns the waiting end.
    void start(const asio::any_io_executor& ex) {
        tasks.push_back(spawn(ex, [](std::shared_ptr<int>, Receiver<int> rx) -> asio::awaitable<void> {
            co_await rx.recv();
        }(alive, std::move(queue_rx))));
        tasks.push_back(spawn(ex, [](std::shared_ptr<int>, OneshotReceiver<int> rx) -> asio::awaitable<void> {
            co_await rx.recv();
        }(alive, std::move(reply_rx))));
        tasks.push_back(spawn(ex, [](std::shared_ptr<int>, WatchReceiver<int> rx) -> asio::awaitable<void> {
            co_await rx.changed();
        }(alive, cell.subscribe())));
        tasks.push_back(spawn(ex, [](std::shared_ptr<int>, Sender<int> tx) -> asio::awaitable<void> {
            co_await tx.closed();
        }(alive, closed_tx)));
        tasks.push_back(spawn(ex, [](std::shared_ptr<int>, Receiver<int> rx) -> asio::awaitable<void> {
            Interval tick(1h, SteadyClock::now() + 1h);
            co_await select(rx, tick);
        }(alive, std::move(closed_rx))));
        tasks.push_back(spawn(ex, [](std::shared_ptr<int>) -> asio::awaitable<void> {
            co_await sleep(1h);
        }(alive)));
    }
};

TEST(Teardown, DestroyingTheContextReleasesParkedCoroutines) {
    Parked p;
    auto io = std::make_unique<asio::io_context>();
    p.start(io->get_executor());
    // A joiner parked on a task that never ends, and blocking work still running when the context goes.
    auto last = std::move(p.tasks.back());
    p.tasks.pop_back();
    p.tasks.push_back(spawn(*io, [](std::shared_ptr<int>, JoinHandle<void> h) -> asio::awaitable<void> {
        (void)co_await h.join();
    }(p.alive, last)));
    std::atomic<bool> release{false}, job_started{false}, job_done{false};
    p.tasks.push_back(spawn(*io, [](std::shared_ptr<int>, std::atomic<bool>& go, std::atomic<bool>& started,
                                    std::atomic<bool>& done) -> asio::awaitable<void> {
        auto job = [&go, &started, &done] {
            started = true;
            while (!go) std::this_thread::sleep_for(1ms);
            done = true;
        };
        (void)co_await spawn_blocking(std::move(job));
    }(p.alive, release, job_started, job_done)));
    io->poll();
    ASSERT_TRUE(eventually([&] { return job_started.load(); }));
    EXPECT_EQ(p.alive.use_count(), 1 + 8);

    io.reset();
    EXPECT_EQ(p.alive.use_count(), 1) << "parked frames were not released";
    for (auto& t : p.tasks) {
        ASSERT_TRUE(t.is_finished());
        auto outcome = t.try_join();
        ASSERT_TRUE(outcome && !outcome->ok());
        EXPECT_TRUE(outcome->error().is_cancelled());
    }
    // Wake-ups after the context is gone: nothing runs, nothing freed is touched.
    EXPECT_FALSE(p.queue_tx.send(1));  // the receiving frame is gone, and with it the receiver
    EXPECT_FALSE(p.reply_tx.send(1).ok());
    p.cell.send(2);
    EXPECT_TRUE(p.closed_tx.is_closed());
    release = true;
    EXPECT_TRUE(eventually([&] { return job_done.load(); }));
}

TEST(Teardown, RuntimeShutdownCancelsAndDrainsEveryTaskThenStops) {
    Parked p;
    auto [tx, rx] = make_queue<int>();
    int detached_waits = 0;
    bool cleanup_ran = false;
    {
        Runtime rt;
        p.start(rt.executor());
        // A task that cleans up after its cancellation, and a coroutine spawned without a handle that waits
        // again after its first wait was cancelled (that second wait is cancelled at once).
        p.tasks.push_back(rt.spawn([](bool& cleaned) -> asio::awaitable<void> {
            try {
                co_await sleep(1h);
            } catch (const std::system_error&) {
                cleaned = true;
                throw;
            }
        }(cleanup_ran)));
        asio::co_spawn(rt.context(), [](Receiver<int> r, int& waits) -> asio::awaitable<void> {
            for (int i = 0; i < 2; ++i) {
                try {
                    ++waits;
                    co_await r.recv();
                } catch (const std::system_error&) {
                }
            }
        }(std::move(rx), detached_waits), asio::detached);

        // block_on returns with its task while the others stay parked.
        EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> {
            co_await sleep(1ms);
            co_return 3;
        }()), 3);
        EXPECT_EQ(p.alive.use_count(), 1 + 6);

        rt.shutdown();
        EXPECT_TRUE(rt.is_shut_down());
    }
    EXPECT_EQ(p.alive.use_count(), 1);
    EXPECT_TRUE(cleanup_ran);
    EXPECT_EQ(detached_waits, 2);
    for (auto& t : p.tasks) {
        auto outcome = t.try_join();
        ASSERT_TRUE(outcome && !outcome->ok());
        EXPECT_TRUE(outcome->error().is_cancelled());
    }
    EXPECT_FALSE(tx.send(1));
    EXPECT_FALSE(p.queue_tx.send(1));
}

TEST(Teardown, RuntimeRunsTasksSpawnedFromOtherThreadsCommandsAndBlockOnRethrows) {
    Runtime rt;
    auto [tx, rx] = make_queue<int>();
    std::thread producer([tx = std::move(tx)] {
        for (int i = 1; i <= 1000; ++i) tx.send(i);
    });
    auto sum = rt.block_on([](Receiver<int> r) -> asio::awaitable<long> {
        long total = 0;
        while (auto v = co_await r.recv()) total += *v;
        co_return total;
    }(std::move(rx)));
    producer.join();
    EXPECT_EQ(sum, 500500);
    EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> {
        throw std::runtime_error("task failed");
        co_return;
    }()), std::runtime_error);
}

TEST(BlockingPool, ValuesFailuresAndCancellation) {
    kavo_test::run([]() -> asio::awaitable<void> {
        // Functions are named before the co_await (see blocking_pool.h).
        auto which_thread = [] { return std::this_thread::get_id(); };
        auto v = co_await spawn_blocking(which_thread);
        EXPECT_TRUE(v.ok() && *v != std::this_thread::get_id());

        auto failing = []() -> int { throw std::runtime_error("blocking failure"); };
        auto f = co_await spawn_blocking(failing);
        EXPECT_TRUE(!f.ok() && f.error().kind == JoinError::Kind::Failed);

        // Cancelling the waiting task ends the wait at once and stops the function's token; the function
        // itself returns when it sees the stop.
        auto ex = co_await asio::this_coro::executor;
        auto started = std::make_shared<std::atomic<bool>>(false);
        auto saw_stop = std::make_shared<std::atomic<bool>>(false);
        auto waiting = spawn(ex, [](std::shared_ptr<std::atomic<bool>> s, std::shared_ptr<std::atomic<bool>> stop)
                                     -> asio::awaitable<Result<int, JoinError>> {
            auto job = [s, stop](std::stop_token token) {
                *s = true;
                while (!token.stop_requested()) std::this_thread::sleep_for(1ms);
                *stop = true;
                return 1;
            };
            co_return co_await spawn_blocking(std::move(job));
        }(started, saw_stop));
        while (!*started) co_await sleep(1ms);
        waiting.abort();
        auto r = co_await waiting.join();
        // The task returned the wait's outcome: cancelled.
        EXPECT_TRUE(r.ok() && !r->ok() && r->error().is_cancelled());
        while (!*saw_stop) co_await sleep(1ms);
    }());
}

// A function that returns its value the moment it sees the stop races the cancellation that stopped it: the
// wait must still end as cancelled, every time. With `hold_stop`, a stop callback keeps the cancelling thread
// inside the stop request until the function has returned, which opens the race as wide as it goes; without
// it, many plain rounds race on their own.
TEST(BlockingPool, CancelledWaitNeverTakesTheValueOfAFunctionThatStopsAtOnce) {
    struct Round {
        std::atomic<bool> started{false};
        std::atomic<bool> returned{false};
        std::optional<std::stop_callback<std::function<void()>>> hold;
    };
    struct Case {
        bool hold_stop;
        int rounds;
    };
    for (const Case c : {Case{true, 20}, Case{false, 2000}}) {
        int took_value = 0;
        kavo_test::run([](Case k, int& value_count) -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            std::vector<std::shared_ptr<Round>> rounds;
            for (int i = 0; i < k.rounds; ++i) {
                auto mine = rounds.emplace_back(std::make_shared<Round>());
                auto waiting = spawn(ex, [](std::shared_ptr<Round> round, bool hold_stop)
                                             -> asio::awaitable<Result<int, JoinError>> {
                    auto job = [round, hold_stop](std::stop_token token) {
                        if (hold_stop) {
                            // The round outlives its callback (the test keeps every round to the end).
                            round->hold.emplace(token, [r = round.get()] {
                                const auto limit = std::chrono::steady_clock::now() + 10s;
                                while (!r->returned && std::chrono::steady_clock::now() < limit) {
                                    std::this_thread::yield();
                                }
                                // Let the pool thread finish handing the value over.
                                std::this_thread::sleep_for(2ms);
                            });
                        }
                        round->started = true;
                        while (!token.stop_requested()) std::this_thread::yield();
                        round->returned = true;
                        return 7;
                    };
                    co_return co_await spawn_blocking(std::move(job));
                }(mine, k.hold_stop));
                while (!mine->started) co_await asio::post(ex, asio::use_awaitable);
                waiting.abort();
                auto r = co_await waiting.join();
                EXPECT_TRUE(r.ok());
                if (r.ok() && r->ok()) {
                    ++value_count;
                } else if (r.ok()) {
                    EXPECT_TRUE(r->error().is_cancelled());
                }
            }
            // Every function has returned before the rounds go.
            for (auto& done : rounds) {
                while (!done->returned) co_await asio::post(ex, asio::use_awaitable);
            }
        }(c, took_value));
        EXPECT_EQ(took_value, 0) << (c.hold_stop ? "held stop" : "plain rounds") << ": " << took_value << " of "
                                 << c.rounds << " cancelled waits ended with the value";
    }
}

TEST(BlockingPool, ShutdownWaitsABoundedTimeAndCancelsQueuedWork) {
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<int>>(0);
    asio::io_context io;
    auto& pool = BlockingPool::of_context(io);
    pool.set_limits(1, std::chrono::milliseconds(10000));
    std::optional<Result<void, JoinError>> stuck, queued;
    // One thread: the first job ignores its stop token and holds the thread; the second waits in the queue.
    spawn_blocking([release, started, finished] {
        *started = true;
        while (!*release) std::this_thread::sleep_for(1ms);
        ++*finished;
    }, asio::bind_executor(io, [&](Result<void, JoinError> r) { stuck.emplace(std::move(r)); }));
    spawn_blocking([finished] { ++*finished; },
                   asio::bind_executor(io, [&](Result<void, JoinError> r) { queued.emplace(std::move(r)); }));
    ASSERT_TRUE(eventually([&] { return started->load(); }));

    EXPECT_FALSE(pool.shutdown(std::chrono::milliseconds(50)));  // the stuck job outlives the limit
    io.poll();
    ASSERT_TRUE(queued.has_value());
    EXPECT_TRUE(!queued->ok() && queued->error().is_cancelled());
    EXPECT_FALSE(stuck.has_value());
    EXPECT_FALSE(pool.submit(nullptr));  // no new work after shutdown

    // The stuck thread ends on its own later; a pool whose work watches its token ends within the limit.
    *release = true;
    EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
    EXPECT_EQ(finished->load(), 1);

    asio::io_context io2;
    auto& pool2 = BlockingPool::of_context(io2);
    spawn_blocking([started](std::stop_token t) {
        *started = false;
        while (!t.stop_requested()) std::this_thread::sleep_for(1ms);
    }, asio::bind_executor(io2, [](Result<void, JoinError>) {}));
    ASSERT_TRUE(eventually([&] { return !started->load(); }));
    EXPECT_TRUE(pool2.shutdown(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace vask::common
