#pragma once
// Runs a test body in a forked child whose home folder is a given folder:
// HOME is set and the user-database lookup finds nothing, so that the
// quarno root and the ".zelvo-ai" folder lie below it. Tests that use it
// link zelvo_quarno_home.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "quarno_home/quarno_home.hpp"
#include "test_env.hpp"

namespace zt {

inline void with_home(const std::filesystem::path& home, const std::function<void()>& body) {
  const int status = run_in_child([&] {
    setenv("HOME", home.c_str(), 1);
    zelvo::quarno_home::set_user_db_home_lookup_for_tests([] { return std::optional<std::filesystem::path>(); });
    body();
  });
  EXPECT_EQ(status, 0) << "the child body failed (see its output above)";
}

}  // namespace zt
