// What the install, update and repair commands refuse before any work
// starts, in which order they look, what they hand to the runners, and the
// replies of a runner task that fails.

#include <gtest/gtest.h>
#include <signal.h>

#include "lifecycle/install_update.hpp"
#include "lifecycle/managed_repair.hpp"
#include "mutation_rig.hpp"
#include "spawn/child.hpp"
#include "update/update_process.hpp"
#include "util/panic.hpp"

namespace {

namespace cmd = zelvo::lifecycle;
namespace proc = zelvo::process;
namespace spawn = zelvo::spawn;
using zelvo::framework::Json;

// A sleeping process that stands in for a running install script or update command.
spawn::Child sleeper() {
  spawn::ChildCommand command("sleep");
  // The group of its own keeps group signals sent to the sleeper away from the test process, and
  // the 60 seconds bound its life if nobody ends it.
  command.arg("60").new_process_group();
  auto child = spawn::spawn(command);
  if (!child.ok()) zelvo::fatal("could not start sleep: " + child.error());
  return std::move(*child);
}

// Does nothing for an empty optional, so callers need not know whether a process was started. The
// wait after the kill reaps the process.
void end(std::optional<spawn::Child>& child) {
  if (!child) return;
  (void)child->kill(SIGKILL);
  (void)child->wait();
  child.reset();
}

// The shell holds a backend adopted from an earlier run (never contacted here).
void hold_adopted_backend(zt::MutationRig& rig) {
  // The lock is released on return; held any longer, it would block the command under test.
  auto g = rig.states.backend->lock();
  proc::AdoptedBackend adopted;
  adopted.port = 8899;
  adopted.pid = 4242;
  g->handle.emplace(std::move(adopted));
}

void release_backend(zt::MutationRig& rig) {
  // This also runs for rows that poisoned the backend record, so `lock()` has to give access even
  // then.
  auto g = rig.states.backend->lock();
  g->handle.reset();
}

// Runners that record their calls and must not run where a refusal is expected.
struct Recorder {
  int installs = 0;
  int updates = 0;
  zelvo::install::InstallOptions last_options;
};

// The runners keep a reference to `rec`, so it must outlive the rig: declare it before the rig, as
// the tests here do.
cmd::MutationCommandSettings recording(Recorder& rec) {
  auto settings = zt::quiet_settings();
  settings.run_install = [&rec](auto&, auto&, auto&, auto, const auto&, zelvo::install::InstallOptions options) {
    ++rec.installs;
    rec.last_options = options;
    return zelvo::ok();
  };
  settings.run_update = [&rec](auto&, auto&, auto&, const auto&) {
    ++rec.updates;
    return zelvo::ok();
  };
  return settings;
}

TEST(MutationRefusals, EachCommandRefusesInItsOwnOrder) {
  // Powers of two, so that a row can combine situations: Installer | Repair | UpdateChild is 4 + 2
  // + 8 = 14.
  enum Situation { HeldBackend = 1, Repair = 2, Installer = 4, UpdateChild = 8, PoisonedBackend = 16 };
  struct Row {
    const char* command;
    int situation;
    std::string reply;
  };
  const std::string poisoned = zelvo::util::kPoisonedLockText;
  // Where a row combines blockers, its reply names the one that must be found first. For the
  // update command, situation 14 expects the install refusal; without Installer, 10 expects the
  // repair refusal, and UpdateChild alone expects its own text.
  const std::vector<Row> rows = {
      {"start_install", HeldBackend | Repair, cmd::kBackendStillRunningForInstall},
      {"start_install", Repair | Installer, cmd::kCannotInstallDuringRepair},
      {"start_install", PoisonedBackend, poisoned},
      {"start_backend_update", Installer | Repair | UpdateChild, cmd::kCannotUpdateDuringInstall},
      {"start_backend_update", Repair | UpdateChild, cmd::kCannotUpdateDuringRepair},
      {"start_backend_update", UpdateChild, "Update is already running."},
      {"start_backend_update", PoisonedBackend, poisoned},
      {"start_managed_repair", Installer | Repair, cmd::kCannotRepairDuringInstall},
      {"start_managed_repair", Repair, cmd::kRepairAlreadyRunning},
      {"start_managed_repair", UpdateChild, cmd::kRepairAlreadyRunning},
      {"start_managed_repair", PoisonedBackend, poisoned},
  };
  zt::MutationWorld world;
  zt::expect_passed(world.run([&] {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.command) + " situation " + std::to_string(row.situation));
      Recorder rec;
      zt::MutationRig rig(world, recording(rec));
      // The optional holds the repair flag for as long as it lives, so it has to stay in scope
      // across the call.
      std::optional<zelvo::update::RepairInFlight> repair =
          (row.situation & Repair) ? zelvo::update::RepairInFlight::try_begin(rig.states.update) : std::nullopt;
      std::optional<spawn::Child> installer;
      std::optional<spawn::Child> updater;
      if (row.situation & HeldBackend) hold_adopted_backend(rig);
      if (row.situation & Installer) {
        installer = sleeper();
        // The shared record owns the process from here on, as it would during a real install.
        rig.states.install->lock()->child = std::move(*installer);
      }
      if (row.situation & UpdateChild) {
        updater = sleeper();
        rig.states.update->lock()->child = std::move(*updater);
      }
      if (row.situation & PoisonedBackend) rig.states.backend->poison_for_tests();

      const auto reply = rig.call(row.command);
      // A failure here leaves the whole body, so the cleanup below and the remaining rows are
      // skipped.
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error(), row.reply);
      EXPECT_EQ(rec.installs + rec.updates, 0) << "a runner started despite the refusal";
      EXPECT_TRUE(rig.states.diagnostics->copy().repair_groups.empty()) << "a refused repair recorded a group";
      EXPECT_TRUE(rig.app.events().empty()) << "a refusal emitted an event";

      // The test's own flag goes first; a flag still set after that can only have been left by the
      // command.
      repair.reset();
      EXPECT_FALSE(zelvo::update::is_repair_running(*rig.states.update)) << "a refused repair kept its flag";
      // Assigning the whole optional also empties the local one when the row started no process,
      // which makes `end` skip it.
      installer = std::move(rig.states.install->lock()->child);
      updater = std::move(rig.states.update->lock()->child);
      end(installer);
      end(updater);
      release_backend(rig);
    }
  }));
}

TEST(MutationRefusals, PoisonedRunnerRecordsCountAsNothingRunning) {
  zt::MutationWorld world;
  zt::expect_passed(world.run([&] {
    Recorder rec;
    zt::MutationRig rig(world, recording(rec));
    // Unlike the backend record, whose poisoning refuses all three commands in the table above,
    // these two must not block anything.
    rig.states.install->poison_for_tests();
    rig.states.update->poison_for_tests();
    const auto updated = rig.call("start_backend_update");
    EXPECT_TRUE(updated.ok()) << updated.error();
    EXPECT_EQ(rec.updates, 1);
    // The repair flag is set and cleared under the poisoned lock all the same.
    world.make_managed_install();
    const auto repaired = rig.call("start_managed_repair");
    EXPECT_TRUE(repaired.ok()) << repaired.error();
    EXPECT_FALSE(rig.states.update->lock()->repair_in_flight);
  }));
}

TEST(MutationRefusals, InstallHandsThePayloadToTheInstallerAsOptions) {
  struct Row {
    Json payload;
    bool skip_long_paths;
    bool no_torch;
  };
  // A missing key, null and false all count as false; "chatOnly" arrives at the installer as
  // `no_torch`.
  const std::vector<Row> rows = {
      {Json::object(), false, false},
      {Json{{"chatOnly", true}}, false, true},
      {Json{{"skipLongPaths", true}, {"chatOnly", false}}, true, false},
      {Json{{"skipLongPaths", nullptr}, {"chatOnly", nullptr}}, false, false},
  };
  zt::MutationWorld world;
  zt::expect_passed(world.run([&] {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.payload.dump());
      Recorder rec;
      zt::MutationRig rig(world, recording(rec));
      const auto reply = rig.call("start_install", row.payload);
      ASSERT_TRUE(reply.ok()) << reply.error();
      EXPECT_TRUE(reply->is_null());
      // This must stop the body on failure: untouched default options could otherwise match a row
      // that expects false.
      ASSERT_EQ(rec.installs, 1);
      EXPECT_FALSE(rec.last_options.torch_upgrade);
      EXPECT_EQ(rec.last_options.skip_long_paths, row.skip_long_paths);
      EXPECT_EQ(rec.last_options.no_torch, row.no_torch);
    }

    Recorder rec;
    zt::MutationRig rig(world, recording(rec));
    // A string is not converted to a boolean; the call is refused before the runner is reached.
    const auto wrong = rig.call("start_install", Json{{"chatOnly", "yes"}});
    ASSERT_FALSE(wrong.ok());
    EXPECT_TRUE(wrong.error().starts_with("invalid args `chatOnly` for command `start_install`")) << wrong.error();
    EXPECT_EQ(rec.installs, 0);
  }));
}

TEST(MutationRefusals, AFailedRunnerTaskIsRepliedWithItsText) {
  zt::MutationWorld world;
  zt::expect_passed(world.run([&] {
    auto settings = zt::quiet_settings();
    // The return type is spelled out because a body without a return statement would be deduced as
    // void, which does not fit the runner's signature.
    settings.run_install = [](auto&, auto&, auto&, auto, const auto&, auto) -> zelvo::Status {
      zelvo::panic("script handle lost");
    };
    settings.run_update = [](auto&, auto&, auto&, const auto&) -> zelvo::Status {
      // The second runner fails with a standard exception instead of a panic; both must end as an
      // error reply and not bring down the process.
      throw std::runtime_error("pipe vanished");
    };
    zt::MutationRig rig(world, settings);
    const auto installed = rig.call("start_install");
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), "Install task panicked: script handle lost");
    // Using the same rig also shows that the failed install left nothing behind that makes the
    // update refuse.
    const auto updated = rig.call("start_backend_update");
    ASSERT_FALSE(updated.ok());
    EXPECT_EQ(updated.error(), "Update task panicked: pipe vanished");
  }));
}

}  // namespace
