#pragma once
// A small pool of threads for the blocking look-ups of the egress proxy
// (getaddrinfo, the desktop's proxy resolver). It has an upper bound, unlike
// the runtime's elastic pool: a desktop resolver that hangs holds at most
// this many threads, and the waiting requests give up at their own time
// limits. A job whose waiter gave up before it started is skipped.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelvo::browser_proxy {

class LookupPool {
 public:
  // Threads are started as jobs arrive, up to `max_threads`, named
  // `name` + a number.
  LookupPool(std::string name, std::size_t max_threads);
  ~LookupPool();  // waits for the running jobs
  LookupPool(const LookupPool&) = delete;
  LookupPool& operator=(const LookupPool&) = delete;

  // Queues `job`; it is dropped unseen when `abandoned` is set before a
  // thread takes it.
  void submit(std::function<void()> job, std::shared_ptr<std::atomic<bool>> abandoned);

  std::size_t threads() const;

 private:
  void work();

  struct Job {
    std::function<void()> run;
    std::shared_ptr<std::atomic<bool>> abandoned;
  };
  const std::string name_;
  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace zelvo::browser_proxy
