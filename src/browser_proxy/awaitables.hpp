#pragma once
// Small coroutine helpers of the egress proxy: operations that report
// errors as values, time limits, and waiting for a blocking look-up.

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "browser_proxy/lookup_pool.hpp"

namespace zelvo::browser_proxy {

// Completion token: the error comes back as a value, never thrown.
inline constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(kNoThrow);
}

// The operation's result, or none when `limit` passed first (the operation
// is then cancelled). The operation must report its errors as values.
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit, asio::awaitable<T> operation) {
  using namespace asio::experimental::awaitable_operators;
  auto result = co_await (std::move(operation) || sleep_for(limit));
  if (result.index() == 0) co_return std::optional<T>(std::move(std::get<0>(result)));
  co_return std::nullopt;
}

// Whether the operation finished before `limit`.
inline asio::awaitable<bool> within(std::chrono::steady_clock::duration limit, asio::awaitable<void> operation) {
  using namespace asio::experimental::awaitable_operators;
  auto result = co_await (std::move(operation) || sleep_for(limit));
  co_return result.index() == 0;
}

// Runs `job` on `pool` and resumes here with its result; none when this
// coroutine was cancelled first (the job is then skipped if it had not
// started, and its late result is dropped).
template <class R>
asio::awaitable<std::optional<R>> run_blocking(LookupPool& pool, std::function<R()> job) {
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor)
        : timer(executor, std::chrono::steady_clock::time_point::max()) {}
    asio::steady_timer timer;
    std::optional<R> result;
  };
  auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor);
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  pool.submit(
      [waiter, executor, job = std::move(job)]() mutable {
        auto result = job();
        asio::post(executor, [waiter, result = std::move(result)]() mutable {
          waiter->result = std::move(result);
          waiter->timer.cancel();
        });
      },
      abandoned);
  co_await waiter->timer.async_wait(kNoThrow);
  if (!waiter->result) abandoned->store(true);
  co_return std::move(waiter->result);
}

}  // namespace zelvo::browser_proxy
