// Runs one test coroutine to completion on a fresh single-threaded io_context.
#pragma once

#include <asio.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace kavo_test {

template <class T>
T run(asio::awaitable<T> coro) {
    asio::io_context io;
    std::optional<T> out;
    std::exception_ptr error;
    // The value is stored by an inner coroutine, so T need not be default-constructible.
    auto body = [](asio::awaitable<T> c, std::optional<T>& o) -> asio::awaitable<void> { o.emplace(co_await std::move(c)); };
    asio::co_spawn(io, body(std::move(coro), out), [&](std::exception_ptr e) { error = e; });
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*out);
}

// The void form: only an exception comes back, rethrown after the run.
inline void run(asio::awaitable<void> coro) {
    asio::io_context io;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(coro), [&](std::exception_ptr e) { error = e; });
    io.run();
    if (error) std::rethrow_exception(error);
}

}  // namespace kavo_test
