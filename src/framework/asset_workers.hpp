#pragma once
// A small fixed pool for answering asset requests: a page load asks for a
// hundred files at once, and decompressing them must neither hold the main
// thread nor start a thread per file.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zelvo::framework {

class AssetWorkers {
 public:
  AssetWorkers();
  ~AssetWorkers();
  AssetWorkers(const AssetWorkers&) = delete;
  AssetWorkers& operator=(const AssetWorkers&) = delete;

  void post(std::function<void()> job);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zelvo::framework
