#pragma once
// Shared helpers of the diagnostics tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "quarno_home/quarno_home.hpp"
#include "fixed_clock.hpp"
#include "home_env.hpp"
#include "test_env.hpp"
#include "util/clock.hpp"

namespace diag_test {

// Runs `body` in a forked child whose HOME is `home` (and whose user-database
// lookup finds nothing), so that the quarno dir lies under it.
using zt::with_home;

// A clock that reads `ms` until changed; restored to the real clock when destroyed.
using FixedClock = zt::FixedClock;

}  // namespace diag_test
