#pragma once
// Shared helpers of the diagnostics tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "quarno_home/quarno_home.hpp"
#include "test_env.hpp"
#include "util/clock.hpp"

namespace diag_test {

// Runs `body` in a forked child whose HOME is `home` (and whose user-database
// lookup finds nothing), so that the quarno dir lies under it.
inline void with_home(const std::filesystem::path& home, const std::function<void()>& body) {
  const int status = zt::run_in_child([&] {
    setenv("HOME", home.c_str(), 1);
    zelvo::quarno_home::set_user_db_home_lookup_for_tests([] { return std::optional<std::filesystem::path>(); });
    body();
  });
  EXPECT_EQ(status, 0) << "the child body failed (see its output above)";
}

// A clock that reads `ms` until changed; restored to the real clock when destroyed.
class FixedClock {
 public:
  explicit FixedClock(std::uint64_t ms) : ms_(std::make_shared<std::atomic<std::uint64_t>>(ms)) {
    auto shared = ms_;
    zelvo::util::set_unix_ms_source_for_tests([shared] { return shared->load(); });
  }
  ~FixedClock() { zelvo::util::set_unix_ms_source_for_tests({}); }
  void set(std::uint64_t ms) { ms_->store(ms); }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> ms_;
};

}  // namespace diag_test
