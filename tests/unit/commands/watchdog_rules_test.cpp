// How the watchdog reads an adopted backend's probe, and the order in which
// the preflight asks whether the managed install is being changed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/health_watchdog.hpp"
#include "commands/run_commands.hpp"

using namespace zelvo::commands;
namespace dbo = zelvo::desktop_backend_owner;
using P = dbo::OwnedBackendProbe;

// An answer from the plain probe counts as healthy when ownership is verified, and then the
// warming and generating flags pass through unchanged. Without verification the backend is
// reported unhealthy. A different owner is a definite failure, while an unconfirmed owner marks a
// healthy answer as timed out and carries the generating flag over.
TEST(WatchdogAdoptedHealth, OwnershipDecidesHowAPlainAnswerCounts) {
  const HealthProbe healthy_generating{true, false, true};
  const HealthProbe warming{true, true, false};
  const HealthProbe unhealthy{false, false, false};
  const dbo::VerifiedOwnedBackend verified{{}, dbo::OwnedBackendReadiness::Ready(), 1, 2, 8888};
  struct Case {
    const char* why;
    HealthProbe plain;
    P owned;
    WatchdogHealth expected;
  };
  // Expected flags read healthy, warming, generating, timed out. In the ambiguous row a warming
  // probe {true, true, false} becomes {false, false, false, true}: warming is dropped and the
  // timeout flag is raised.
  const Case cases[] = {
      {"verified keeps the plain flags", healthy_generating, P{verified}, {true, false, true, false}},
      {"verified while warming up", warming, P{verified}, {true, true, false, false}},
      {"another owner answers: an ordinary failure", healthy_generating, P{P::NotAdoptable{"owned_backend_owner_mismatch"}},
       {false, false, false, false}},
      {"ownership not confirmed: counts as timed out, generating kept", healthy_generating,
       P{P::NotAdoptable{"owned_backend_not_found"}}, {false, false, true, true}},
      {"ambiguous", warming, P{P::NotAdoptable{"owned_backend_ambiguous"}}, {false, false, false, true}},
      {"unmanageable", healthy_generating, P{P::Unmanageable{"desktop_login_probe_failed", 8888}},
       {false, false, true, true}},
      {"no record", healthy_generating, P{P::NoRecord{}}, {false, false, true, true}},
      {"an unhealthy answer never counts as timed out", unhealthy, P{P::RecordDiscarded{}}, {false, false, false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(combine_adopted_health(c.plain, c.owned), c.expected) << c.why;
}

// Each query logs its name before answering, so the log shows both the order and where the asking
// stopped.
TEST(MutationActivity, AsksInstallUpdateRepairInOrderAndStopsAtTheFirstYes) {
  struct Case {
    bool install, update, repair;
    bool expected;
    std::vector<std::string> asked;
  };
  // With all three answering yes, the log holds just "install", which proves that later queries
  // are skipped once the result is settled.
  const Case cases[] = {
      {false, false, false, false, {"install", "update", "repair"}},
      {true, true, true, true, {"install"}},
      {false, true, true, true, {"install", "update"}},
      {false, false, true, true, {"install", "update", "repair"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    MutationActivity activity;
    activity.install_running = [&] { asked.push_back("install"); return c.install; };
    activity.update_running = [&] { asked.push_back("update"); return c.update; };
    activity.repair_running = [&] { asked.push_back("repair"); return c.repair; };
    EXPECT_EQ(activity.in_progress(), c.expected);
    EXPECT_EQ(asked, c.asked);
  }
  // A default-constructed activity has no queries set, so in_progress must treat a missing one as
  // a no instead of calling it.
  EXPECT_FALSE(MutationActivity{}.in_progress()) << "queries left empty count as not running";
}
