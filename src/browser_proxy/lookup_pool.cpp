/*
 * Runs queued jobs on threads that are started only when waiting jobs outnumber idle threads and
 * that then stay until destruction. One mutex guards the queue, the thread list and the idle
 * count; jobs run outside it.
 */
#include "browser_proxy/lookup_pool.hpp"

#include "util/panic.hpp"
#include "util/thread.hpp"

namespace zelvo::browser_proxy {

LookupPool::LookupPool(std::string name, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(max_threads == 0 ? 1 : max_threads) {}

LookupPool::~LookupPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void LookupPool::submit(std::function<void()> job, std::shared_ptr<std::atomic<bool>> abandoned) {
  std::unique_lock lock(mutex_);
  queue_.push_back({std::move(job), std::move(abandoned)});
  // A notified thread counts as idle until it reacquires the lock, so the whole queue is compared:
  // one idle thread and two queued jobs start a second thread.
  if (idle_ >= queue_.size() || threads_.size() >= max_threads_) {
    lock.unlock();
    wake_.notify_one();
    return;
  }
  threads_.push_back(util::spawn_named_thread(name_ + std::to_string(threads_.size()), [this] { work(); }));
}

std::size_t LookupPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void LookupPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    if (job.abandoned && job.abandoned->load()) continue;
    lock.unlock();
    try {
      job.run();
    } catch (...) {
      panic_log::report_current_exception("proxy look-up");
    }
    // Destroys the job's captures before the mutex is taken again.
    job = {};
    lock.lock();
  }
}

}  // namespace zelvo::browser_proxy
