/*
 * Runs queued tasks on detached worker threads, and asio handlers on two separate threads. spawn()
 * queues a task, then wakes a waiting worker or starts another; a worker takes tasks from the
 * front until a wait times out. One mutex guards the queue and the thread counters, and tasks run
 * with it released.
 */
#include "framework/runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/runtime_asio.hpp"
#include "util/panic.hpp"
#include "util/thread.hpp"

namespace zelvo::framework {

// Elastic pool: a task never waits for a busy thread; idle threads linger a
// while and then end, so bursts do not leave hundreds of threads behind.
struct Runtime::Impl {
  static constexpr auto kIdleLinger = std::chrono::seconds(10);

  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t running = 0;
  std::atomic<unsigned> next_id{0};

  void worker() {
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      const bool got = cv.wait_for(lock, kIdleLinger, [&] { return !queue.empty(); });
      --idle;
      if (!got) {
        --threads;
        return;
      }
      auto task = std::move(queue.front());
      queue.pop_front();
      ++running;
      lock.unlock();
      try {
        task();
      } catch (...) {
        panic_log::report_current_exception("async task");
      }
      // Destroys the task's captures before the mutex is taken again, so a destructor that calls
      // spawn() does not deadlock; the task still counts as running meanwhile.
      task = nullptr;
      lock.lock();
      --running;
    }
  }

  void spawn(std::function<void()> task) {
    std::unique_lock lock(mutex);
    queue.push_back(std::move(task));
    // A notified worker stays in idle, and its task in the queue, until it gets the mutex. With
    // one idle worker and two quick spawns, the first sees 1 >= 1 and notifies; the second sees 1
    // < 2 and starts a thread.
    if (idle >= queue.size()) {
      cv.notify_one();
      return;
    }
    ++threads;
    lock.unlock();
    const unsigned id = next_id.fetch_add(1);
    util::spawn_named_thread("zelvo-task-" + std::to_string(id % 1000), [this] { worker(); }).detach();
  }
};

Runtime::Runtime() : impl_(std::make_unique<Impl>()) {}
Runtime::~Runtime() = default;

Runtime& Runtime::instance() {
  // Never destroyed: detached task threads may still run while the process exits.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

void Runtime::spawn(std::function<void()> task) { impl_->spawn(std::move(task)); }

std::size_t Runtime::task_threads() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->threads;
}

std::size_t Runtime::pending_tasks() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->queue.size() + impl_->running;
}

asio::io_context& runtime_io() {
  struct Io {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    Io() {
      for (int i = 0; i < 2; ++i) {
        util::spawn_named_thread("zelvo-io-" + std::to_string(i), [this] {
          // An exception from a handler leaves run() without stopping the context, so the thread
          // calls it again. The work guard keeps run() from returning while nothing is queued.
          for (;;) {
            try {
              io.run();
              return;
            } catch (...) {
              panic_log::report_current_exception("io handler");
            }
          }
        }).detach();
      }
    }
  };
  static Io* io = new Io();
  return io->io;
}

}  // namespace zelvo::framework
