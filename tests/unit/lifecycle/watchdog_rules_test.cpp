// How the watchdog reads an adopted backend's probe, and what counts as a
// change of the managed install for the preflight.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "lifecycle/health_watchdog.hpp"
#include "lifecycle/run_commands.hpp"

using namespace zelvo::lifecycle;
namespace dbo = zelvo::desktop_backend_owner;
using P = dbo::OwnedBackendProbe;

// A healthy plain answer is trusted only from a verified owner. Otherwise it turns into a failure,
// and the ownership result decides whether that failure counts as a time-out.
TEST(WatchdogAdoptedHealth, OwnershipDecidesHowAPlainAnswerCounts) {
  const HealthProbe healthy_generating{true, false, true};
  const HealthProbe warming{true, true, false};
  const HealthProbe unhealthy{false, false, false};
  const dbo::VerifiedOwnedBackend verified{{}, dbo::OwnedBackendReadiness::Ready(), 1, 2, 8888};
  struct Case {
    const char* why;
    HealthProbe plain;
    P owned;
    // The flags are healthy, warming up, generating and timed out, in that order.
    WatchdogHealth expected;
  };
  // The owner mismatch clears the generating flag as well, since another owner's work says nothing
  // about this backend. The unconfirmed results keep generating but drop warming up: the ambiguous
  // row starts from a warming answer and ends with only the time-out set.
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

namespace {

// A `sleep` leading its own group, standing in for a runner's child.
zelvo::spawn::Child sleeper() {
  zelvo::spawn::ChildCommand command("sleep");
  // With a group of its own, end() can signal the whole group without hitting the test itself. The
  // 60 s bound how long a leftover process can live.
  command.arg("60").new_process_group().stdin_to(zelvo::spawn::Stdio::Null);
  auto child = zelvo::spawn::spawn(command);
  EXPECT_TRUE(child.ok());
  return std::move(child).value();
}

void end(std::optional<zelvo::spawn::Child>& child) {
  // Rows that start no process leave the record empty, so end() can be called for both runners in
  // each row.
  if (!child) return;
  (void)child->signal_group(SIGKILL);
  (void)child->wait();
  child.reset();
}

}  // namespace

TEST(MutationStates, AnInstallAnUpdateOrARepairInFlightCountsAsAChange) {
  struct Case {
    bool install, update, repair, poison_install;
    bool expected;
  };
  // In the last two rows the poisoned install record holds a running child. Alone it gives false;
  // with an update running as well the answer is true.
  const Case cases[] = {
      {false, false, false, false, false}, {true, false, false, false, true}, {false, true, false, false, true},
      {false, false, true, false, true},
      // A poisoned install record says nothing; the update record still decides.
      {true, false, false, true, false}, {true, true, false, true, true},
  };
  for (const auto& c : cases) {
    auto installer = std::make_shared<zelvo::install::InstallProcess>();
    auto updater = std::make_shared<zelvo::update::UpdateProcess>();
    if (c.install) installer->lock()->child.emplace(sleeper());
    if (c.update) updater->lock()->child.emplace(sleeper());
    // A repair is a flag in the update record, so its row starts no process.
    updater->lock()->repair_in_flight = c.repair;
    // Poisoned only after the child is stored, so that there is a running install to overlook.
    if (c.poison_install) installer->poison_for_tests();
    EXPECT_EQ((MutationStates{installer, updater}.in_progress()), c.expected)
        << c.install << c.update << c.repair << c.poison_install;
    // Reached also after a failed EXPECT, so the sleepers do not outlive their row.
    end(installer->lock()->child);
    end(updater->lock()->child);
  }
  EXPECT_FALSE(MutationStates{}.in_progress()) << "runners not registered: nothing runs";
}
