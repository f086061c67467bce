#pragma once
// The shared async runtime: an elastic pool of task threads on which async
// commands and other background work run (they may block on files,
// processes and HTTP), and an asio io_context with its own worker threads
// for timers and sockets (see runtime_asio.hpp). Created on first use,
// which start-up makes happen only after the process environment is final.

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace zelvo::framework {

class Runtime {
 public:
  // The process-wide runtime.
  static Runtime& instance();

  // Runs `task` on a task thread. Never runs it inline. Escaping exceptions
  // are reported as panics of that thread.
  void spawn(std::function<void()> task);

  // Runs `fn` on a task thread and gives its result as a future.
  template <class F>
  auto spawn_with_result(F&& fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto future = task->get_future();
    spawn([task] { (*task)(); });
    return future;
  }

  // Number of task threads currently alive (idle or busy); for tests.
  std::size_t task_threads() const;
  // Number of tasks queued or running; for tests that check nothing is left.
  std::size_t pending_tasks() const;

  struct Impl;

 private:
  Runtime();
  ~Runtime();
  std::unique_ptr<Impl> impl_;
  friend struct RuntimeAccess;
};

}  // namespace zelvo::framework
