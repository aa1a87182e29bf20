// select: taking only from the winner (nothing lost or duplicated under load, also when the waiting task is
// aborted over and over), the fair pick among ready sources, and each kind of source as a branch.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tests/cpp/vask/common/async/run.h"
#include "vask/common/async/join_handle.h"
#include "vask/common/async/oneshot.h"
#include "vask/common/async/queue.h"
#include "vask/common/async/select.h"
#include "vask/common/async/timer.h"
#include "vask/common/async/watch.h"

namespace vask::common {
namespace {

using namespace std::chrono_literals;
using kavo_test::run;

// What one consumer saw of one queue: items must arrive as 0, 1, 2, ... each exactly once.
struct Seen {
    int next = 0;
    bool in_order = true;
    void take(int v) {
        if (v != next) in_order = false;
        next = v + 1;
    }
};

// Producers on their own threads, one per queue, each sending 0..count-1.
std::vector<std::thread> produce(std::vector<Sender<int>> senders, int count) {
    std::vector<std::thread> threads;
    for (auto& tx : senders) {
        threads.emplace_back([tx = std::move(tx), count] {
            for (int i = 0; i < count; ++i) {
                tx.send(i);
                if (i % 1024 == 0) std::this_thread::yield();
            }
        });
    }
    return threads;
}

TEST(Select, TwoQueuesUnderLoadLoseNothing) {
    constexpr int count = 100000;
    auto [tx_a, rx_a] = make_queue<int>();
    auto [tx_b, rx_b] = make_queue<int>();
    Seen a, b;
    auto threads = produce({std::move(tx_a), std::move(tx_b)}, count);
    run([&, &rx_a = rx_a, &rx_b = rx_b]() -> asio::awaitable<void> {
        bool a_open = true, b_open = true;
        while (a_open && b_open) {
            auto ev = co_await select(rx_a, rx_b);
            if (ev.index() == 0) {
                if (auto v = std::get<0>(ev)) a.take(*v); else a_open = false;
            } else {
                if (auto v = std::get<1>(ev)) b.take(*v); else b_open = false;
            }
        }
        while (auto v = co_await rx_a.recv()) a.take(*v);
        while (auto v = co_await rx_b.recv()) b.take(*v);
    }());
    for (auto& t : threads) t.join();
    EXPECT_TRUE(a.in_order && b.in_order);
    EXPECT_EQ(a.next, count);
    EXPECT_EQ(b.next, count);
}

TEST(Select, QueueRacedAgainstTicksAndDeadlinesLosesNothing) {
    // Every round has a deadline a few microseconds away and a fast interval next to the queue, so the timer
    // branches win often while items keep arriving.
    constexpr int count = 50000;
    auto [tx, rx] = make_queue<int>();
    Seen seen;
    int ticks = 0, deadlines = 0;
    auto threads = produce({std::move(tx)}, count);
    run([&, &rx = rx]() -> asio::awaitable<void> {
        Interval tick(50us);
        for (;;) {
            auto ev = co_await select(rx, tick, Deadline{SteadyClock::now() + 20us});
            if (ev.index() == 0) {
                auto v = std::get<0>(ev);
                if (!v) break;
                seen.take(*v);
            } else if (ev.index() == 1) {
                ++ticks;
            } else {
                ++deadlines;
            }
        }
    }());
    for (auto& t : threads) t.join();
    EXPECT_TRUE(seen.in_order);
    EXPECT_EQ(seen.next, count);
    EXPECT_GT(ticks + deadlines, 0);
}

TEST(Select, ReceivesUnderShortTimeoutsLoseNothing) {
    // The other way to race a receive against a timer: timeout() around recv(), with limits short enough that
    // many receives time out while items keep arriving.
    constexpr int count = 20000;
    auto [tx, rx] = make_queue<int>();
    Seen seen;
    int timeouts = 0;
    auto threads = produce({std::move(tx)}, count);
    run([&, &rx = rx]() -> asio::awaitable<void> {
        for (;;) {
            auto got = co_await timeout(std::chrono::microseconds(5 + timeouts % 20), rx.recv());
            if (!got) {
                ++timeouts;
                continue;
            }
            if (!*got) break;
            seen.take(**got);
        }
    }());
    for (auto& t : threads) t.join();
    EXPECT_TRUE(seen.in_order);
    EXPECT_EQ(seen.next, count);
}

TEST(Select, AbortingTheWaitingTaskOverAndOverLosesNothing) {
    // A consumer task selects on two queues until it is aborted; a new one takes over the same receivers. The
    // aborts land at every stage of a select (parked, woken, resuming).
    constexpr int count = 30000;
    auto [tx_a, rx_a] = make_queue<int>();
    auto [tx_b, rx_b] = make_queue<int>();
    Seen a, b;
    std::atomic<int> consumers{0};
    auto threads = produce({std::move(tx_a), std::move(tx_b)}, count);
    asio::io_context io;
    auto consume = [&, &rx_a = rx_a, &rx_b = rx_b]() -> asio::awaitable<void> {
        for (int n = 1;; ++n) {
            auto ev = co_await select(rx_a, rx_b);
            auto v = ev.index() == 0 ? std::get<0>(ev) : std::get<1>(ev);
            if (!v) co_return;  // one closed: the rest is drained below
            (ev.index() == 0 ? a : b).take(*v);
            // Let the supervisor's timer in now and then, as a task with other work would.
            if (n % 64 == 0) co_await asio::post(io, asio::use_awaitable);
        }
    };
    auto supervise = [&]() -> asio::awaitable<void> {
        for (;;) {
            auto task = spawn(io, consume());
            ++consumers;
            asio::steady_timer t(io, std::chrono::microseconds(consumers % 7 * 30));
            co_await t.async_wait(asio::use_awaitable);
            task.abort();
            auto r = co_await task.join();
            if (r.ok()) co_return;
        }
    };
    asio::co_spawn(io, supervise(), asio::detached);
    io.run();
    for (auto& t : threads) t.join();
    while (auto v = rx_a.try_recv()) a.take(*v);
    while (auto v = rx_b.try_recv()) b.take(*v);
    EXPECT_TRUE(a.in_order && b.in_order);
    EXPECT_EQ(a.next, count);
    EXPECT_EQ(b.next, count);
    EXPECT_GT(consumers.load(), 1);
}

TEST(Select, ReadySourcesArePickedAtRandomOrInOrder) {
    constexpr int rounds = 2000;
    auto [tx_a, rx_a] = make_queue<int>();
    auto [tx_b, rx_b] = make_queue<int>();
    for (int i = 0; i < rounds; ++i) {
        tx_a.send(i);
        tx_b.send(i);
    }
    int from_a = 0;
    run([&, &rx_a = rx_a, &rx_b = rx_b]() -> asio::awaitable<void> {
        for (int i = 0; i < rounds; ++i) {
            auto ev = co_await select(rx_a, rx_b);
            if (ev.index() == 0) ++from_a;
        }
    }());
    // A fair coin over 2000 rounds stays far inside these bounds (over 20 standard deviations).
    EXPECT_GT(from_a, rounds / 4);
    EXPECT_LT(from_a, rounds * 3 / 4);
    EXPECT_EQ(rx_a.size() + rx_b.size(), static_cast<std::size_t>(rounds));

    int biased_a = 0;
    run([&, &rx_a = rx_a, &rx_b = rx_b]() -> asio::awaitable<void> {
        for (int i = 0; i < 100; ++i) {
            auto ev = co_await select_biased(rx_a, rx_b);
            if (ev.index() == 0) ++biased_a;
        }
    }());
    EXPECT_EQ(biased_a, 100);
}

TEST(Select, EveryKindOfSourceAsABranch) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = make_queue<int>();

        // A one-shot reply wins once its value is there; the queue keeps its item.
        auto [reply_tx, reply_rx] = make_oneshot<std::string>();
        (void)reply_tx.send("answer");
        tx.send(1);
        auto ev = co_await select_biased(reply_rx, rx);
        EXPECT_EQ(ev.index(), 0u);
        EXPECT_EQ(std::get<0>(ev), std::optional<std::string>("answer"));
        EXPECT_EQ(rx.try_recv(), std::optional<int>(1));

        // A watch change, then its close.
        std::optional<WatchSender<int>> cell(std::in_place, 0);
        auto watch = cell->subscribe();
        cell->send(5);
        auto w = co_await select(watch, Deadline{SteadyClock::now() + 10s});
        EXPECT_EQ(w.index(), 0u);
        EXPECT_TRUE(std::get<0>(w));
        EXPECT_EQ(watch.borrow(), 5);
        cell.reset();
        w = co_await select(watch, Deadline{SteadyClock::now() + 10s});
        EXPECT_FALSE(std::get<0>(w));

        // A spawned operation stays alive while it loses rounds and wins once it is done.
        auto op = spawn(ex, []() -> asio::awaitable<int> {
            co_await sleep(20ms);
            co_return 7;
        }());
        int losses = 0;
        for (;;) {
            tx.send(losses);
            auto r = co_await select_biased(op, rx);
            if (r.index() == 0) {
                auto outcome = std::get<0>(std::move(r));
                EXPECT_TRUE(outcome.ok());
                EXPECT_EQ(*outcome, 7);
                break;
            }
            ++losses;
            co_await sleep(1ms);
        }
        EXPECT_GT(losses, 0);

        // A deadline alone, and the receiver's close seen from the sender's side.
        auto d = co_await select(Deadline{SteadyClock::now() + 1ms});
        EXPECT_EQ(d.index(), 0u);
        auto closer = spawn(ex, [](Receiver<int> r) -> asio::awaitable<void> {
            co_await sleep(2ms);
            r.close();
        }(std::move(rx)));
        auto c = co_await select(tx.closed_source(), Deadline{SteadyClock::now() + 10s});
        EXPECT_EQ(c.index(), 0u);
        EXPECT_TRUE(tx.is_closed());
    }());
}

TEST(Select, AnItemIsEitherReturnedOrLeftQueuedWhenTheWaitIsCancelled) {
    // The send lands before, together with, or after the abort of the waiting task.
    for (int round = 0; round < 30; ++round) {
        auto [tx, rx] = make_queue<int>();
        auto [tx2, rx2] = make_queue<int>();
        asio::io_context io;
        int returned = 0;
        auto waiter = [&, &rx = rx, &rx2 = rx2]() -> asio::awaitable<void> {
            auto ev = co_await select(rx, rx2);
            if (ev.index() == 0 && std::get<0>(ev)) ++returned;
        };
        auto task = spawn(io, waiter());
        io.poll();  // parked on both queues
        if (round % 3 == 0) tx.send(1);
        task.abort();
        if (round % 3 == 1) tx.send(1);
        io.poll();
        if (round % 3 == 2) tx.send(1);
        io.run();
        const int left = rx.try_recv().has_value() ? 1 : 0;
        EXPECT_EQ(returned + left, 1) << "round " << round;
        if (round % 3 != 0) {
            EXPECT_EQ(left, 1) << "a cancelled select took the item, round " << round;
        }
    }
}

TEST(Interval, MissedTicksComeOneAfterAnother) {
    const auto start = SteadyClock::now() - 55ms;
    Interval tick(10ms, start);
    detail::WaitSet ws;
    for (int k = 0; k < 6; ++k) {
        auto due = tick.select_poll(ws);
        ASSERT_TRUE(due.has_value()) << "tick " << k;
        EXPECT_EQ(*due, start + k * 10ms);
    }
    // The next one falls on the schedule too, not a period after the late ticks were taken.
    auto next = run(tick.tick());
    EXPECT_EQ(next, start + 60ms);
    EXPECT_EQ(tick.next_due(), start + 70ms);
}

}  // namespace
}  // namespace vask::common
