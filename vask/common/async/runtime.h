// Runtime: a single-threaded asynchronous runtime that can be torn down. It owns an io_context, run by the
// thread that calls `block_on`, and that context's blocking pool (blocking_pool.h).
//
//   auto rt = Runtime::build();                 // Result<std::unique_ptr<Runtime>, std::string>
//   if (!rt) { log the error; return; }
//   (*rt)->block_on(run_pool(std::move(state)));  // runs the context until this task ends
//   (*rt)->shutdown();                           // cancels and drains every task, then stops
//
// - `spawn(task)` starts a task (join_handle.h); tasks may also be spawned with `spawn(executor, task)` from
//   inside other tasks: every task on the context is known to the shutdown.
// - `block_on(task)` runs the context on the calling thread until `task` ends and gives its value; it rethrows
//   what the task threw, and throws std::system_error(operation_aborted) if the task was cancelled.
// - `shutdown(blocking_limit, drain_limit)`: aborts every task and cancels every wait parked on our primitives
//   (waits parked later are cancelled at once), runs the context until every task has ended (at most
//   `drain_limit`), shuts the blocking pool down waiting at most `blocking_limit` for its threads, and
//   destroys the context: anything still in it (a task stuck in a wait that ignored cancellation) is destroyed
//   unrun, with what its frame owns. Afterwards a send on a queue that a task used to wait on does nothing.
//   Call it on the thread that runs the runtime, outside `block_on`. The destructor calls it if needed.
//
// Room client use: the pool thread builds one Runtime, `block_on`s the pool loop, then `shutdown()`s it with
// the default 1 s for the blocking threads.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "vask/common/async/blocking_pool.h"
#include "vask/common/async/join_handle.h"
#include "vask/common/result.h"

namespace vask::common {

class Runtime {
public:
    struct Options {
        std::size_t max_blocking_threads = 4;
        std::chrono::milliseconds blocking_keep_alive{10000};
    };

    Runtime();
    explicit Runtime(Options options);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // A runtime, or the text of why it could not be made (the system refused its event queue).
    static Result<std::unique_ptr<Runtime>, std::string> build(Options options);
    static Result<std::unique_ptr<Runtime>, std::string> build() { return build(Options{}); }

    asio::io_context& context() { return *io_; }
    asio::any_io_executor executor() { return io_->get_executor(); }
    BlockingPool& blocking_pool() { return BlockingPool::of_context(*io_); }

    template <class T>
    JoinHandle<T> spawn(asio::awaitable<T> task) {
        return vask::common::spawn(io_->get_executor(), std::move(task));
    }

    template <class T>
    T block_on(asio::awaitable<T> task) {
        auto handle = spawn(std::move(task));
        while (!handle.is_finished()) io_->run_one();
        auto outcome = handle.try_join();
        if (!outcome->ok()) {
            auto& error = outcome->error();
            if (error.exception) std::rethrow_exception(error.exception);
            throw std::system_error(asio::error::operation_aborted);
        }
        if constexpr (!std::is_void_v<T>) return std::move(*outcome).value();
    }

    // True when every blocking thread had ended within `blocking_limit` (and on a second call).
    bool shutdown(std::chrono::milliseconds blocking_limit = std::chrono::seconds(1),
                  std::chrono::milliseconds drain_limit = std::chrono::seconds(1));
    bool is_shut_down() const { return !io_.has_value(); }

private:
    std::optional<asio::io_context> io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
};

}  // namespace vask::common
