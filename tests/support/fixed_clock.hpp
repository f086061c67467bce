#pragma once
// A wall clock for tests: util::unix_ms() reads the set value until the
// clock is destroyed, which restores the real clock.

#include <atomic>
#include <cstdint>
#include <memory>

#include "util/clock.hpp"

namespace zt {

class FixedClock {
 public:
  explicit FixedClock(std::uint64_t ms) : ms_(std::make_shared<std::atomic<std::uint64_t>>(ms)) {
    auto shared = ms_;
    zelvo::util::set_unix_ms_source_for_tests([shared] { return shared->load(); });
  }
  ~FixedClock() { zelvo::util::set_unix_ms_source_for_tests({}); }
  FixedClock(const FixedClock&) = delete;
  FixedClock& operator=(const FixedClock&) = delete;

  void set(std::uint64_t ms) { ms_->store(ms); }
  void advance(std::uint64_t ms) { ms_->fetch_add(ms); }
  std::uint64_t now() const { return ms_->load(); }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> ms_;
};

}  // namespace zt
