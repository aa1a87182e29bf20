/*
 * Exercises the async primitives on asio io_contexts: the multi-sender queue's delivery, closing
 * and cancellation rules, the one-shot channel, the watch cell, and spawned tasks with join, abort
 * and timeout. Most tests step a single-threaded io_context with poll(), so each check sees a
 * known set of parked coroutines. run() wraps a coroutine for straight-line checks. Two tests add
 * real threads, for cross-thread sends and for a wake-up from another thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "vask/common/async/join_handle.h"
#include "vask/common/async/select.h"
#include "vask/common/async/oneshot.h"
#include "vask/common/async/queue.h"
#include "vask/common/async/watch.h"

namespace vask::common {
namespace {

using namespace std::chrono_literals;

// Runs the coroutine to completion on a fresh single-threaded io_context and returns its value.
template <class T>
T run(asio::awaitable<T> coro) {
    asio::io_context io;
    std::optional<T> out;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(coro), [&](std::exception_ptr e, T v) {
        error = e;
        out.emplace(std::move(v));
    });
    // run() returns once no work is left, which here means the coroutine has completed.
    io.run();
    // The error is checked before out is read, so a coroutine that threw surfaces its exception
    // instead of any value the handler got.
    if (error) std::rethrow_exception(error);
    return std::move(*out);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    // The timer runs on the calling coroutine's own executor, so the wait belongs to the same
    // io_context.
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

TEST(Queue, ItemsQueuedBeforeTheLastSenderGoesAreAllDelivered) {
    auto [tx, rx] = make_queue<int>();
    {
        // A copy is a second strong sender; dropping it after five sends leaves the queue open
        // because tx remains.
        Sender<int> second = tx;
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(second.send(i));
    }
    EXPECT_TRUE(tx.send(5));
    { auto gone = std::move(tx); }
    auto got = run([&, &rx = rx]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> items;
        while (auto item = co_await rx.recv()) items.push_back(*item);
        co_return items;
    }());
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(Queue, SenderSeesTheReceiverGoneAndReceiverCloseDrainsFirst) {
    auto [tx, rx] = make_queue<std::string>();
    EXPECT_FALSE(tx.is_closed());
    EXPECT_TRUE(tx.send("a"));
    // Closing the receiver closes the queue to senders at once, yet the "a" already queued still
    // drains.
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send("b"));
    auto got = run([&, &rx = rx]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> items;
        while (auto item = co_await rx.recv()) items.push_back(*item);
        co_return items;
    }());
    EXPECT_EQ(got, (std::vector<std::string>{"a"}));

    auto [tx2, rx2] = make_queue<int>();
    { auto gone = std::move(rx2); }
    EXPECT_TRUE(tx2.is_closed());
    EXPECT_FALSE(tx2.send(1));
}

TEST(Queue, CancelledReceiveLosesNothing) {
    // A waiting receive is aborted; items sent around the abort are all received afterwards. Repeated with the
    // send landing before, at the same time as, and after the cancellation.
    for (int round = 0; round < 200; ++round) {
        asio::io_context io;
        auto [tx, rx] = make_queue<int>();
        std::vector<int> received;
        // Coroutine lambdas are kept in named variables: their captures must outlive the task.
        auto receive_one = [&, &rx = rx]() -> asio::awaitable<void> {
            if (auto item = co_await rx.recv()) received.push_back(*item);
        };
        auto waiting = spawn(io, receive_one());
        io.poll();  // the receive is now parked
        // round % 3 picks where the send lands: 0 before the abort, 1 between the abort and the
        // poll that handles it, 2 after that poll.
        if (round % 3 == 0) tx.send(1);
        waiting.abort();
        if (round % 3 == 1) tx.send(1);
        io.poll();
        if (round % 3 == 2) tx.send(1);
        io.run();
        while (auto item = rx.try_recv()) received.push_back(*item);
        ASSERT_EQ(received, std::vector<int>{1}) << "round " << round;
    }
}

TEST(Queue, CrossThreadSendersKeepTheirOrder) {
    // 80000 items in all; next[t] holds the index expected next from thread t, so any reordering
    // within one sender clears in_order.
    constexpr int threads = 4, per_thread = 20000;
    auto [tx, rx] = make_queue<std::pair<int, int>>();
    asio::io_context io;
    std::vector<int> next(threads, 0);
    bool in_order = true;
    int total = 0;
    auto consume = [&, &rx = rx]() -> asio::awaitable<void> {
        while (auto item = co_await rx.recv()) {
            auto [t, i] = *item;
            if (next[t] != i) in_order = false;
            next[t] = i + 1;
            ++total;
        }
    };
    asio::co_spawn(io, consume(), asio::detached);
    // runner.join() returns only after consume ends, which needs every sender (tx and each
    // producer's copy) gone and the queue drained.
    std::thread runner([&] { io.run(); });  // keeps running while the receive waits
    std::vector<std::thread> producers;
    for (int t = 0; t < threads; ++t) {
        // Each producer owns a copy of tx, released when its thread's lambda is destroyed.
        producers.emplace_back([sender = tx, t] {
            for (int i = 0; i < per_thread; ++i) sender.send({t, i});
        });
    }
    { auto gone = std::move(tx); }
    for (auto& p : producers) p.join();
    runner.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(total, threads * per_thread);
}

TEST(Queue, WeakSenderDoesNotKeepTheQueueOpen) {
    auto [tx, rx] = make_queue<int>();
    auto weak = tx.downgrade();
    EXPECT_TRUE(weak.same_queue(tx));
    {
        // An upgrade succeeds only while a strong sender exists; it yields a sender that can send.
        auto strong = weak.upgrade();
        ASSERT_TRUE(strong.has_value());
        EXPECT_TRUE(strong->send(1));
    }
    EXPECT_FALSE(rx.senders_gone());  // `tx` is still there
    { auto gone = std::move(tx); }
    EXPECT_TRUE(rx.senders_gone());   // the weak sender does not count
    EXPECT_FALSE(weak.upgrade().has_value());
    EXPECT_FALSE(weak.is_closed());   // the receiver is still open...
    auto got = run([&, &rx = rx]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> items;
        while (auto item = co_await rx.recv()) items.push_back(*item);
        co_return items;
    }());
    EXPECT_EQ(got, std::vector<int>{1});  // ...and sees the queue closed once drained
    { auto gone = std::move(rx); }
    // A weak sender's is_closed follows the receiver's lifetime, not the senders'.
    EXPECT_TRUE(weak.is_closed());
}

TEST(Queue, SenderWaitsForTheReceiversCloseOrDrop) {
    for (bool drop : {false, true}) {
        asio::io_context io;
        auto [tx, rx] = make_queue<int>();
        // The optional lets the test drop the receiver outright (reset) instead of closing it.
        std::optional<Receiver<int>> receiver(std::move(rx));
        bool saw_close = false;
        auto waiter = [&, &tx = tx]() -> asio::awaitable<void> {
            // Completes when the receiver closes or is dropped.
            co_await tx.closed();
            saw_close = true;
        };
        asio::co_spawn(io, waiter(), asio::detached);
        io.poll();
        EXPECT_TRUE(tx.send(1));  // sends do not end the wait
        io.poll();
        EXPECT_FALSE(saw_close);
        if (drop) {
            receiver.reset();
        } else {
            receiver->close();
        }
        io.run();
        EXPECT_TRUE(saw_close) << (drop ? "drop" : "close");
    }
}

TEST(Oneshot, DeliversClosesAndHandsBack) {
    {
        auto [tx, rx] = make_oneshot<std::string>();
        EXPECT_TRUE(tx.send("reply").ok());
        EXPECT_EQ(run(rx.recv()), std::optional<std::string>("reply"));
    }
    {
        auto [tx, rx] = make_oneshot<int>();
        { auto gone = std::move(tx); }
        EXPECT_EQ(run(rx.recv()), std::nullopt);
    }
    {
        auto [tx, rx] = make_oneshot<std::string>();
        { auto gone = std::move(rx); }
        EXPECT_TRUE(tx.is_closed());
        auto r = tx.send("back");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "back");
    }
}

TEST(Oneshot, ValueFromAnotherThreadWakesTheWaiter) {
    auto [tx, rx] = make_oneshot<int>();
    std::thread sender([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(10ms);
        (void)tx.send(7);
    });
    EXPECT_EQ(run(rx.recv()), std::optional<int>(7));
    sender.join();
}

TEST(Watch, ReceiversSeeNewVersionsAndTheClose) {
    // Held in a unique_ptr so reset() drops the only sender, which closes the cell.
    auto tx = std::make_unique<WatchSender<int>>(0);
    auto rx1 = tx->subscribe();
    auto rx2 = tx->subscribe();
    asio::io_context io;
    std::vector<int> seen1, seen2;
    auto observe = [](WatchReceiver<int>& rx, std::vector<int>& seen) -> asio::awaitable<void> {
        while (co_await rx.changed()) seen.push_back(rx.borrow());
    };
    asio::co_spawn(io, observe(rx1, seen1), asio::detached);
    asio::co_spawn(io, observe(rx2, seen2), asio::detached);
    io.poll();
    tx->send(1);
    io.poll();
    tx->send(2);
    // Trace: seen gets 1, then only 3, since 2 is overwritten before a poll, then 13 from the +10
    // modify; the modify that returns false wakes nobody.
    tx->send(3);  // two sends between polls: the receiver sees the latest
    io.poll();
    EXPECT_TRUE(tx->send_if_modified([](int& v) { v += 10; return true; }));
    EXPECT_FALSE(tx->send_if_modified([](int&) { return false; }));
    io.poll();
    // With the sender gone, changed() returns false and both observe loops end; borrow still gives
    // the last value.
    tx.reset();
    io.run();
    EXPECT_EQ(seen1, (std::vector<int>{1, 3, 13}));
    EXPECT_EQ(seen2, seen1);
    EXPECT_TRUE(rx1.is_closed());
    EXPECT_EQ(rx1.borrow(), 13);
}

TEST(Watch, EveryWriterWritesAndTheCellClosesWithTheLast) {
    auto first = std::make_unique<WatchSender<std::string>>("a");
    // The copy writes to the same cell; the cell closes only when both writers are gone.
    auto second = std::make_unique<WatchSender<std::string>>(*first);  // lent out
    auto rx = first->subscribe();
    second->send("b");
    // The value is already "b" (size 1); changed() below still reports it as new.
    EXPECT_EQ(rx.read([](const std::string& v) { return v.size(); }), 1u);
    EXPECT_EQ(run(rx.changed()), true);
    EXPECT_EQ(rx.borrow(), "b");
    first->modify([](std::string& v) { v += "c"; });
    // Dropping one writer leaves the cell open, and the earlier modify still counts as a change.
    first.reset();
    EXPECT_FALSE(rx.is_closed());
    EXPECT_EQ(run(rx.changed()), true);
    EXPECT_EQ(second->borrow(), "bc");
    second.reset();
    EXPECT_TRUE(rx.is_closed());
    EXPECT_EQ(run(rx.changed()), false);
    EXPECT_EQ(rx.borrow(), "bc");
}

TEST(JoinHandle, TasksAndTimeoutsMayReturnResults) {
    using R = Result<std::string, int>;  // no default value
    asio::io_context io;
    auto ok = spawn(io, []() -> asio::awaitable<R> { co_return std::string("fine"); }());
    auto bad = spawn(io, []() -> asio::awaitable<R> { co_return fail(3); }());
    std::optional<Result<R, JoinError>> r1, r2;
    std::optional<std::optional<R>> t1, t2;
    auto body = [&]() -> asio::awaitable<void> {
        // join gives Result<R, JoinError>: the outer result says whether the task completed, the
        // inner one is the task's own Result.
        r1.emplace(co_await ok.join());
        r2.emplace(co_await bad.join());
        // timeout gives an engaged optional holding the failed R when the task ends in time, and
        // an empty one when 5ms pass before the 10s wait.
        t1.emplace(co_await timeout(5s, []() -> asio::awaitable<R> { co_return fail(4); }()));
        t2.emplace(co_await timeout(5ms, []() -> asio::awaitable<R> {
            co_await asio::steady_timer(co_await asio::this_coro::executor, 10s).async_wait(asio::use_awaitable);
            co_return fail(5);
        }()));
    };
    asio::co_spawn(io, body(), asio::detached);
    io.run();
    ASSERT_TRUE(r1 && r1->ok() && (*r1)->ok());
    // Three steps: the optional, then the join's Result, then the task's Result, down to the
    // string.
    EXPECT_EQ(***r1, "fine");
    ASSERT_TRUE(r2 && r2->ok() && !(*r2)->ok());
    EXPECT_EQ((*r2)->error(), 3);
    ASSERT_TRUE(t1 && t1->has_value());
    EXPECT_EQ((*t1)->error(), 4);
    ASSERT_TRUE(t2);
    EXPECT_FALSE(t2->has_value());
}

TEST(JoinHandle, JoinAbortAndFailure) {
    asio::io_context io;
    auto value = spawn(io, []() -> asio::awaitable<int> { co_return 42; }());
    auto slow = spawn(io, []() -> asio::awaitable<int> {
        co_await sleep_for(10s);
        co_return 1;
    }());
    auto failing = spawn(io, []() -> asio::awaitable<void> {
        throw std::runtime_error("boom");
        co_return;
    }());
    std::optional<Result<int, JoinError>> r1, r2;
    std::optional<Result<void, JoinError>> r3;
    auto joiner = [&]() -> asio::awaitable<void> {
        r1.emplace(co_await value.join());
        // Aborting before the join makes the join end cancelled; the under-5s check shows the 10s
        // sleep did not keep io.run() going.
        slow.abort();
        r2.emplace(co_await slow.join());
        r3.emplace(co_await failing.join());
    };
    asio::co_spawn(io, joiner(), asio::detached);
    auto start = std::chrono::steady_clock::now();
    io.run();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_TRUE(r1 && r1->ok());
    EXPECT_EQ(r1->value(), 42);
    ASSERT_TRUE(r2 && !r2->ok());
    EXPECT_TRUE(r2->error().is_cancelled());
    ASSERT_TRUE(r3 && !r3->ok());
    EXPECT_EQ(r3->error().kind, JoinError::Kind::Failed);
    // JoinError keeps the thrown exception, so its original type can be rethrown.
    EXPECT_THROW(std::rethrow_exception(r3->error().exception), std::runtime_error);
    EXPECT_TRUE(slow.is_finished());
}

TEST(JoinHandle, TimeoutGivesTheValueOrGivesUp) {
    auto fast = run([]() -> asio::awaitable<std::optional<int>> {
        co_return co_await timeout(1s, []() -> asio::awaitable<int> { co_return 5; }());
    }());
    EXPECT_EQ(fast, std::optional<int>(5));
    auto start = std::chrono::steady_clock::now();
    auto slow = run([]() -> asio::awaitable<std::optional<int>> {
        co_return co_await timeout(20ms, []() -> asio::awaitable<int> {
            co_await sleep_for(10s);
            co_return 5;
        }());
    }());
    EXPECT_EQ(slow, std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // A queue receive that times out loses nothing.
    auto [tx, rx] = make_queue<int>();
    auto none = run([&, &rx = rx]() -> asio::awaitable<std::optional<std::optional<int>>> {
        // Nothing was sent, so the receive times out; the 9 sent afterwards is still queued, so
        // the abandoned receive took nothing.
        co_return co_await timeout(5ms, rx.recv());
    }());
    EXPECT_EQ(none, std::nullopt);
    tx.send(9);
    EXPECT_EQ(rx.try_recv(), std::optional<int>(9));
}

}  // namespace
}  // namespace vask::common
