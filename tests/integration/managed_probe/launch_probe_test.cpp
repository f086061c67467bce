// The launch-time probe: what the setup hook starts in the background, and
// how the first managed install probe after start takes it over.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "preflight/cli_probe.hpp"
#include "preflight/install_probe.hpp"
#include "probe_env.hpp"

namespace mp {
namespace {

using namespace zelvo::preflight;
using namespace zelvo::preflight::managed;
using zelvo::log::Capture;
using zelvo::log::Level;
using std::chrono::milliseconds;

const std::vector<std::string> kHelpArgs = {"-h"};
const std::vector<std::string> kCapabilityArgs = {"quarno", "desktop-capabilities", "--json"};

// The real clock, except that every reading after the first (the
// launch-time stamp) is `extra` later: the reuse age seen by the probe.
ManagedProbeSettings clock_adding(milliseconds extra) {
  ManagedProbeSettings settings;
  auto readings = std::make_shared<std::atomic<int>>(0);
  auto first = std::make_shared<zelvo::util::MonoClock::time_point>();
  settings.now = [readings, first, extra] {
    if (readings->fetch_add(1) == 0) return *first = zelvo::util::MonoClock::now();
    return *first + extra;
  };
  return settings;
}

// Waits until the launch-time thread has sent its message, without taking it.
void wait_for_launch_message() {
  auto slot = launch_cli_probe_slot().lock();
  ASSERT_TRUE(slot->has_value());
  ASSERT_EQ((*slot)->wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(LaunchCliProbe, TheFirstProbeAfterStartReusesFreshResultsOnly) {
  struct Case {
    const char* name;
    milliseconds age;
    bool reused;
  };
  for (const Case c : {Case{"at once", milliseconds(0), true}, Case{"30 s later", milliseconds(30'000), true},
                       Case{"30.001 s later", milliseconds(30'001), false}}) {
    SCOPED_TRACE(c.name);
    zt::TempDir t;
    in_child([&] {
      const auto h = enter_probe_home(t.path());
      const auto settings = clock_adding(c.age);
      start_launch_cli_probe(settings);
      Capture logs;
      EXPECT_EQ(probe_managed_install(settings), ManagedProbe(ManagedProbe::Ready{h.install.bin}));
      EXPECT_TRUE(logs.contains(Level::Info, fmt::format("Managed preflight: launch -h probe passed=true age={}ms "
                                                         "reused={}",
                                                         c.age.count(), c.reused)));
      // The launch ran both probes; a reusing probe runs none of its own.
      const std::size_t runs = c.reused ? 1 : 2;
      EXPECT_EQ(zt::count_fake_cli_calls(h.q, kHelpArgs), runs);
      EXPECT_EQ(zt::count_fake_cli_calls(h.q, kCapabilityArgs), runs);
      if (c.reused) {
        EXPECT_TRUE(logs.contains(Level::Info, "Managed preflight: launch desktop-capabilities probe reused=true"));
      }

      // Only the first probe after start takes the launch results.
      logs.clear();
      EXPECT_EQ(probe_managed_install(settings), ManagedProbe(ManagedProbe::Ready{h.install.bin}));
      EXPECT_FALSE(logs.any_contains("launch -h probe"));
      EXPECT_EQ(zt::count_fake_cli_calls(h.q, kHelpArgs), runs + 1);
      EXPECT_EQ(zt::count_fake_cli_calls(h.q, kCapabilityArgs), runs);
    });
  }
}

TEST(LaunchCliProbe, WithAUsableCacheTheLaunchRunsOnlyHelp) {
  zt::TempDir t;
  in_child([&] {
    const auto h = enter_probe_home(t.path());
    ASSERT_TRUE(probe_managed_install().is<ManagedProbe::Ready>());  // fills the cache
    start_launch_cli_probe();
    Capture logs;
    EXPECT_EQ(probe_managed_install(), ManagedProbe(ManagedProbe::Ready{h.install.bin}));
    EXPECT_TRUE(has_line(logs, Level::Info, "Managed preflight: launch -h probe passed=true age=", "reused=true"));
    EXPECT_FALSE(logs.any_contains("launch desktop-capabilities"));
    EXPECT_TRUE(has_line(logs, Level::Info, "Managed preflight: using cached desktop capability for "));
    EXPECT_EQ(zt::count_fake_cli_calls(h.q, kHelpArgs), 2u);
    EXPECT_EQ(zt::count_fake_cli_calls(h.q, kCapabilityArgs), 1u);
  });
}

TEST(LaunchCliProbe, ALaunchWithoutAToolOffersNothing) {
  zt::TempDir t;
  in_child([&] {
    const auto h = enter_probe_home(t.path(), /*with_install=*/false);
    start_launch_cli_probe();
    wait_for_launch_message();
    // The install appears after the launch looked.
    const auto install = zt::make_managed_install(h.q, kRootId);
    Capture logs;
    EXPECT_EQ(probe_managed_install(), ManagedProbe(ManagedProbe::Ready{install.bin}));
    EXPECT_FALSE(logs.any_contains("launch -h probe"));
    EXPECT_EQ(zt::count_fake_cli_calls(h.q, kHelpArgs), 1u);
    EXPECT_EQ(zt::count_fake_cli_calls(h.q, kCapabilityArgs), 1u);
  });
}

TEST(LaunchCliProbe, AFailedLaunchHelpIsProbedAgain) {
  zt::TempDir t;
  in_child([&] {
    const auto h = enter_probe_home(t.path());
    zt::write_fake_cli_conf(h.q, {"HELP_EXIT=3"});
    start_launch_cli_probe();
    // Both launch-time calls have read the settings once their lines exist.
    ASSERT_TRUE(zt::eventually(
        [&] { return zt::count_fake_cli_calls(h.q, kHelpArgs) == 1 && zt::count_fake_cli_calls(h.q, kCapabilityArgs) == 1; },
        30'000));
    zt::write_fake_cli_conf(h.q, {});  // repaired meanwhile
    Capture logs;
    EXPECT_EQ(probe_managed_install(), ManagedProbe(ManagedProbe::Ready{h.install.bin}));
    EXPECT_TRUE(has_line(logs, Level::Info, "Managed preflight: launch -h probe passed=false age=", "reused=false"));
    EXPECT_EQ(zt::count_fake_cli_calls(h.q, kHelpArgs), 2u);
    EXPECT_EQ(zt::count_fake_cli_calls(h.q, kCapabilityArgs), 2u);
  });
}

}  // namespace
}  // namespace mp
