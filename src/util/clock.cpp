/*
 * Gives wall-clock milliseconds, taking the mutex only while a replacement source is set, which
 * the atomic flag tells without locking.
 */
#include "util/clock.hpp"

#include <atomic>
#include <mutex>

namespace zelvo::util {

namespace {
std::mutex g_mutex;
std::function<std::uint64_t()> g_source;
std::atomic<bool> g_overridden{false};
}  // namespace

std::uint64_t unix_ms() {
  if (g_overridden.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_mutex);
    // Tested again because the source may have been cleared since the flag was read. It runs under
    // the mutex, so it must not call back into this file.
    if (g_source) return g_source();
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void set_unix_ms_source_for_tests(std::function<std::uint64_t()> source) {
  std::lock_guard lock(g_mutex);
  g_source = std::move(source);
  g_overridden.store(static_cast<bool>(g_source), std::memory_order_release);
}

}  // namespace zelvo::util
