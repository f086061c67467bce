/*
 * Records the process's descriptor limits, lifts the soft one to the hard one, and later supplies
 * the recorded pair for children or puts it back on this process.
 */
#include "spawn/descriptor_limit.hpp"

#include <atomic>

namespace zelvo::spawn {

namespace {

// Written once at start, read by spawns on any thread.
std::atomic<bool> g_raised{false};
std::atomic<rlim_t> g_soft{0};
std::atomic<rlim_t> g_hard{0};

}  // namespace

void raise_descriptor_limit() {
  if (g_raised.load()) return;
  rlimit inherited{};
  if (::getrlimit(RLIMIT_NOFILE, &inherited) != 0) return;
  g_soft.store(inherited.rlim_cur);
  g_hard.store(inherited.rlim_max);
  // Set after both values, so a thread that reads true also finds the recorded pair and not the
  // initial zeros.
  g_raised.store(true);
  if (inherited.rlim_cur == inherited.rlim_max) return;
  rlimit raised = inherited;
  raised.rlim_cur = inherited.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &raised);
}

std::optional<rlimit> inherited_descriptor_limit() {
  if (!g_raised.load()) return std::nullopt;
  return rlimit{g_soft.load(), g_hard.load()};
}

void restore_inherited_descriptor_limit() {
  if (const auto inherited = inherited_descriptor_limit()) (void)::setrlimit(RLIMIT_NOFILE, &*inherited);
}

}  // namespace zelvo::spawn
