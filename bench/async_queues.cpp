// Queue hand-over between two tasks on one io_context: our queue with recv(), the same with select() over two
// queues (one of them idle), and Asio's own channel as the peer. Each round trip parks and wakes both sides.
// link: vask_common_async
#include <benchmark/benchmark.h>

#include <asio.hpp>
#include <asio/experimental/channel.hpp>

#include "vask/common/async/queue.h"
#include "vask/common/async/select.h"

namespace {

using namespace vask::common;

// Sends every received value straight back on out; the loop ends as soon as recv() resumes with an
// empty result.
asio::awaitable<void> echo_recv(Receiver<int> in, Sender<int> out) {
    while (auto v = co_await in.recv()) out.send(*v);
}

asio::awaitable<void> echo_select(Receiver<int> in, Receiver<int> idle, Sender<int> out) {
    for (;;) {
        auto ev = co_await select(in, idle);
        // Any event from the idle queue (index 1), or an empty result from the live queue, ends
        // the task; only a value from in is echoed.
        if (ev.index() != 0 || !std::get<0>(ev)) co_return;
        out.send(*std::get<0>(ev));
    }
}

// Each round sends the counter i and then waits for exactly one reply before the next send. With
// use_select set, idle must point to a Receiver that outlives the task.
asio::awaitable<void> ping(Sender<int> out, Receiver<int> in, long rounds, bool use_select, Receiver<int>* idle) {
    for (long i = 0; i < rounds; ++i) {
        out.send(static_cast<int>(i));
        if (use_select) {
            (void)co_await select(in, *idle);
        } else {
            (void)co_await in.recv();
        }
    }
}

void run_queues(benchmark::State& state, bool use_select) {
    for (auto _ : state) {
        asio::io_context io(1);
        // Fresh queues, io_context and tasks for every iteration, so each timed iteration also
        // includes their setup and teardown.
        auto [to_echo, echo_in] = make_queue<int>();
        auto [to_ping, ping_in] = make_queue<int>();
        // Both idle senders stay in scope, never sent on, until io.run() has returned.
        auto [idle_tx, idle_rx] = make_queue<int>();
        auto [idle_tx2, idle_rx2] = make_queue<int>();
        if (use_select) {
            asio::co_spawn(io, echo_select(std::move(echo_in), std::move(idle_rx), to_ping), asio::detached);
        } else {
            asio::co_spawn(io, echo_recv(std::move(echo_in), to_ping), asio::detached);
        }
        // The lambda takes idle by value, so it lives in this coroutine's frame and the pointer
        // handed to ping stays valid for as long as ping runs.
        asio::co_spawn(io, [](Sender<int> out, Receiver<int> in, long n, bool sel, Receiver<int> idle) -> asio::awaitable<void> {
            co_await ping(std::move(out), std::move(in), n, sel, &idle);
        }(std::move(to_echo), std::move(ping_in), state.range(0), use_select, std::move(idle_rx2)), asio::detached);
        { auto gone = std::move(to_ping); }
        // run() returns only once no work is left.
        io.run();
    }
    // One item per round trip: 10000 rounds times the iteration count.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_QueueRecv(benchmark::State& state) { run_queues(state, false); }
void BM_QueueSelect(benchmark::State& state) { run_queues(state, true); }

void BM_AsioChannel(benchmark::State& state) {
    using Channel = asio::experimental::channel<void(std::error_code, int)>;
    for (auto _ : state) {
        asio::io_context io(1);
        // Capacity 0: each async_send waits until a matching async_receive takes the value, so
        // every round parks and wakes both tasks.
        Channel to_echo(io, 0), to_ping(io, 0);
        const long rounds = state.range(0);
        // Named: the coroutines use the lambdas' captures until io.run() returns.
        auto echo = [&]() -> asio::awaitable<void> {
            for (long i = 0; i < rounds; ++i) {
                int v = co_await to_echo.async_receive(asio::use_awaitable);
                co_await to_ping.async_send(std::error_code(), v, asio::use_awaitable);
            }
        };
        auto pinger = [&]() -> asio::awaitable<void> {
            for (long i = 0; i < rounds; ++i) {
                co_await to_echo.async_send(std::error_code(), static_cast<int>(i), asio::use_awaitable);
                (void)co_await to_ping.async_receive(asio::use_awaitable);
            }
        };
        // The coroutine frames reach rounds and both channels through the lambdas' reference
        // captures, so all of them must stay alive until run() returns.
        asio::co_spawn(io, echo(), asio::detached);
        asio::co_spawn(io, pinger(), asio::detached);
        io.run();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_QueueRecv)->Arg(10000);
BENCHMARK(BM_QueueSelect)->Arg(10000);
BENCHMARK(BM_AsioChannel)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
