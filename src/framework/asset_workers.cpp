/*
 * Runs posted jobs on one to four threads that share a queue and a stop flag under one mutex; jobs
 * are taken in posting order but may finish in another.
 */
#include "framework/asset_workers.hpp"

#include <algorithm>
#include <string>

#include "util/panic.hpp"
#include "util/thread.hpp"

namespace zelvo::framework {

namespace {
constexpr unsigned kMaxWorkers = 4;
}

AssetWorkers::AssetWorkers() {
  // hardware_concurrency() may return 0, which becomes 1 here; 16 becomes 4.
  const unsigned n = std::clamp(std::thread::hardware_concurrency(), 1U, kMaxWorkers);
  for (unsigned i = 0; i < n; ++i)
    threads_.push_back(util::spawn_named_thread("zelvo-assets-" + std::to_string(i), [this] { work(); }));
}

AssetWorkers::~AssetWorkers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void AssetWorkers::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void AssetWorkers::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    // Tested before the queue, so jobs still waiting at shutdown are dropped unrun.
    if (stopping_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      panic_log::report_current_exception("asset request");
    }
    // Destroys the job's captures while the mutex is free, so their destructors may call post()
    // without deadlock.
    job = nullptr;
    lock.lock();
  }
}

}  // namespace zelvo::framework
