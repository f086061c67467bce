// How start_managed_repair chooses between the update and the installer,
// and how each way out ends the repair group, with runners that give chosen
// outcomes and the real readiness probe over the fake tool.

#include <gtest/gtest.h>

#include "lifecycle/managed_repair.hpp"
#include "install/install_process.hpp"
#include "mutation_rig.hpp"
#include "update/update_process.hpp"
#include "util/panic.hpp"

namespace {

namespace cmd = zelvo::lifecycle;
using zelvo::framework::Json;
using zelvo::install::InstallOptions;

// What a scripted runner does when it is called.
struct Outcome {
  // NotCalled comes first and is the default, so a row that gives `{}` for a runner says it must
  // not run. A call then fails twice: in perform, and where the recorded calls are counted.
  enum class Kind { NotCalled, Ok, Fail, Panic } kind = Kind::NotCalled;
  std::string text;
  bool creates_install = false;  // the run leaves a ready managed install behind

  static Outcome ok(bool creates = false) { return {Kind::Ok, {}, creates}; }
  static Outcome fail(std::string text) { return {Kind::Fail, std::move(text), false}; }
  static Outcome panics() { return {Kind::Panic, "boom", false}; }
};

// Filled by the lambdas that scripted installs, one entry per runner call, so a vector's size is
// the number of calls. The three install vectors grow together, and the same index in each belongs
// to the same call.
struct Calls {
  std::vector<std::optional<std::string>> update_groups;
  std::vector<std::optional<std::string>> install_groups;
  std::vector<InstallOptions> install_options;
  std::vector<zelvo::install::InstallEventMode> install_modes;
};

// Plays one scripted outcome inside the runner. It changes the world only on Ok, so a failed or
// panicking run leaves the install as it found it.
zelvo::Status perform(const Outcome& outcome, const zt::MutationWorld& world) {
  switch (outcome.kind) {
    case Outcome::Kind::NotCalled:
      ADD_FAILURE() << "a runner ran that should not have";
      return zelvo::err("unexpected run");
    case Outcome::Kind::Panic:
      // No break follows, because panic must not return. If it did, control would fall into Fail
      // and the run would count as an ordinary error, not give the "task panicked: boom" reply
      // that the panic rows expect.
      zelvo::panic(outcome.text);
    case Outcome::Kind::Fail:
      return zelvo::err(outcome.text);
    case Outcome::Kind::Ok:
      break;
  }
  // The install has to exist before the runner returns, since the readiness probe looks for it
  // after a successful run. Without it, an Ok installer ends in kRepairNotDesktopReady.
  if (outcome.creates_install) world.make_managed_install();
  return zelvo::ok();
}

// The lambdas hold `world` and `calls` by reference but copy the outcomes. Both referenced objects
// must therefore outlive the settings and the rig built from them, while the row's outcomes need
// not.
cmd::MutationCommandSettings scripted(const zt::MutationWorld& world, Outcome update, Outcome install, Calls& calls) {
  auto settings = zt::quiet_settings();
  settings.run_update = [&world, &calls, update](auto&, auto&, auto&, const std::optional<std::string>& group) {
    // Recorded before perform, so a run that fails or panics still counts as a call. The "update
    // task panics" row relies on this: it expects one update call.
    calls.update_groups.push_back(group);
    return perform(update, world);
  };
  settings.run_install = [&world, &calls, install](auto&, auto&, auto&, zelvo::install::InstallEventMode mode,
                                                   const std::optional<std::string>& group, InstallOptions options) {
    calls.install_groups.push_back(group);
    calls.install_options.push_back(options);
    calls.install_modes.push_back(mode);
    return perform(install, world);
  };
  return settings;
}

// Without force the update runs first. Success with a ready install ends the repair, and so does a
// stop by the user or an "already running" error in any letter case. Any other update failure, or
// an install that is still not ready, leads to the installer. Force goes straight to the
// installer. Each row checks the reply, the events, the stored group and the runner calls
// together, because one way out has to agree in all four.
TEST(ManagedRepair, ChoosesTheUpdateOrTheInstallerAndEndsTheGroupOnce) {
  using K = Outcome::Kind;
  // The exact text matters. An installer error equal to it ends the group as "needs_elevation",
  // while "apt: NEEDS_ELEVATION later" merely contains the word and ends it as "failed". Neither
  // sends repair-failed.
  const std::string needs = zelvo::install::kNeedsElevation;
  struct Row {
    const char* name;
    bool installed_before;  // a ready managed install exists when the repair starts
    bool force;
    Outcome update;
    Outcome install;
    std::optional<std::string> reply;  // none: null
    std::vector<std::string> progress;
    std::optional<std::string> group_status;  // none: the group keeps no outcome
    std::optional<std::string> group_error;
    // Not implied by `reply`: a stopped update, a wait for elevation and a panic all give an error
    // reply but expect no event here.
    std::vector<std::string> failed_events;
    std::size_t complete_events;
  };
  // Take "update succeeds but the install stays unready": the world starts without an install and
  // Outcome::ok() creates none, so the probe still says no after the update. Progress becomes
  // kRepairUpdating, then kRepairUpdateNotReady. The installer's ok(true) makes the install, and
  // the group ends in "success" with one repair-complete.
  const std::vector<Row> rows = {
      {"update leaves the install ready", true, false, Outcome::ok(), {}, std::nullopt,
       {cmd::kRepairUpdating}, "success", std::nullopt, {}, 1},
      {"update stopped by the user", true, false, Outcome::fail("Update stopped."), {}, "Update stopped.",
       {cmd::kRepairUpdating}, "canceled", "Update stopped.", {}, 0},
      {"another update got in first", true, false, Outcome::fail("Update is already running."), {},
       "Update is already running.", {cmd::kRepairUpdating}, "failed", "Update is already running.",
       {"Update is already running."}, 0},
      {"a conflict named in other letter case", true, false, Outcome::fail("Backend ALREADY RUNNING elsewhere"), {},
       "Backend ALREADY RUNNING elsewhere", {cmd::kRepairUpdating}, "failed", "Backend ALREADY RUNNING elsewhere",
       {"Backend ALREADY RUNNING elsewhere"}, 0},
      {"update fails, installer repairs", false, false, Outcome::fail("Update exited with code 1"),
       Outcome::ok(/*creates=*/true), std::nullopt, {cmd::kRepairUpdating, cmd::kRepairUpdateFailed}, "success",
       std::nullopt, {}, 1},
      {"update succeeds but the install stays unready", false, false, Outcome::ok(), Outcome::ok(true), std::nullopt,
       {cmd::kRepairUpdating, cmd::kRepairUpdateNotReady}, "success", std::nullopt, {}, 1},
      {"installer waits for elevation", false, false, Outcome::fail("Update exited with code 1"), Outcome::fail(needs),
       needs, {cmd::kRepairUpdating, cmd::kRepairUpdateFailed}, "needs_elevation", needs, {}, 0},
      {"installer error naming elevation", false, false, Outcome::fail("Update exited with code 1"),
       Outcome::fail("apt: NEEDS_ELEVATION later"), "apt: NEEDS_ELEVATION later",
       {cmd::kRepairUpdating, cmd::kRepairUpdateFailed}, "failed", "apt: NEEDS_ELEVATION later", {}, 0},
      {"installer fails", false, false, Outcome::fail("Update exited with code 1"),
       Outcome::fail("Installation failed: boom"), "Installation failed: boom",
       {cmd::kRepairUpdating, cmd::kRepairUpdateFailed}, "failed", "Installation failed: boom",
       {"Installation failed: boom"}, 0},
      {"installer stopped counts as a failed run", false, false, Outcome::fail("Update exited with code 1"),
       Outcome::fail("Installation stopped."), "Installation stopped.",
       {cmd::kRepairUpdating, cmd::kRepairUpdateFailed}, "failed", "Installation stopped.",
       {"Installation stopped."}, 0},
      {"installer finishes but the install is not ready", false, false, Outcome::fail("Update exited with code 1"),
       Outcome::ok(), cmd::kRepairNotDesktopReady, {cmd::kRepairUpdating, cmd::kRepairUpdateFailed}, "failed",
       cmd::kRepairNotDesktopReady, {cmd::kRepairNotDesktopReady}, 0},
      {"forced reinstall skips the update", true, true, {}, Outcome::ok(true), std::nullopt,
       {cmd::kRepairRunningInstaller}, "success", std::nullopt, {}, 1},
      {"update task panics", true, false, Outcome::panics(), {}, "Repair update task panicked: boom",
       {cmd::kRepairUpdating}, std::nullopt, std::nullopt, {}, 0},
      {"install task panics", false, false, Outcome::fail("Update exited with code 1"), Outcome::panics(),
       "Repair install task panicked: boom", {cmd::kRepairUpdating, cmd::kRepairUpdateFailed}, std::nullopt,
       std::nullopt, {}, 0},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new world for each row, so an install made by one row cannot make the next one look ready.
    zt::MutationWorld world;
    if (row.installed_before) world.make_managed_install();
    // A failed ASSERT leaves just this lambda, so the remaining rows still get their turn.
    zt::expect_passed(world.run([&] {
      // Declared before the rig so that it is destroyed after it; the rig's runners write into it
      // by reference.
      Calls calls;
      zt::MutationRig rig(world, scripted(world, row.update, row.install, calls));
      Json payload = Json::object();
      // The key is left out when the row is not forced, which also covers the default for a
      // missing value.
      if (row.force) payload["forceInstaller"] = true;
      const auto reply = rig.call("start_managed_repair", payload);
      if (row.reply) {
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error(), *row.reply);
      } else {
        ASSERT_TRUE(reply.ok()) << reply.error();
        EXPECT_TRUE(reply->is_null());
      }
      EXPECT_EQ(rig.texts("repair-progress"), row.progress);
      EXPECT_EQ(rig.texts("repair-failed"), row.failed_events);
      EXPECT_EQ(rig.app.count("repair-complete"), row.complete_events);

      const auto history = rig.states.diagnostics->copy();
      // One group even when both the update and the installer ran: the fallback continues the
      // group and does not open a second one. The ASSERT also guards the index below.
      ASSERT_EQ(history.repair_groups.size(), 1u);
      const auto& group = history.repair_groups[0];
      EXPECT_TRUE(group.repair_group_id.starts_with("repair")) << group.repair_group_id;
      EXPECT_EQ(group.final_status, row.group_status);
      EXPECT_EQ(group.last_error, row.group_error);

      EXPECT_EQ(calls.update_groups.size(), row.update.kind == K::NotCalled ? 0u : 1u);
      EXPECT_EQ(calls.install_groups.size(), row.install.kind == K::NotCalled ? 0u : 1u);
      // The runners receive an optional id, so a run started without a group fails here too.
      for (const auto& g : calls.update_groups) EXPECT_EQ(g, group.repair_group_id);
      for (const auto& g : calls.install_groups) EXPECT_EQ(g, group.repair_group_id);
      for (auto mode : calls.install_modes) EXPECT_EQ(mode, zelvo::install::InstallEventMode::Repair);
      for (const auto& o : calls.install_options) {
        // A forced reinstall asks for the torch upgrade and the fallback does not. no_torch is
        // false throughout: the fallback rows have no install that could say otherwise, and the
        // forced row does not consult the one it has.
        EXPECT_EQ(o.torch_upgrade, row.force);
        EXPECT_FALSE(o.skip_long_paths);
        EXPECT_FALSE(o.no_torch);
      }
      // Checked after each way out, the panics included, since a flag left set would still report
      // a repair in progress.
      EXPECT_FALSE(zelvo::update::is_repair_running(*rig.states.update)) << "the repair flag outlived the repair";
    }));
  }
}

// A boolean `no_torch` in a manifest object decides by itself. With anything else (no manifest,
// broken JSON, an array, a missing key, a text value) the marker decides, and it counts only if it
// resolves to a regular file. The second half checks that the command passes this answer to the
// installer.
TEST(ManagedRepair, ReadsHowTheInstallWasMadeUnlessTheReinstallIsForced) {
  struct Row {
    const char* name;
    std::optional<std::string> manifest;
    enum class Marker { None, File, Folder, LinkToFile, DanglingLink } marker;
    bool no_torch;
  };
  using M = Row::Marker;
  const std::vector<Row> rows = {
      {"no manifest, no marker", std::nullopt, M::None, false},
      {"manifest says true", R"({"no_torch": true})", M::None, true},
      {"manifest false wins over the marker", R"({"no_torch": false})", M::File, false},
      {"manifest text value: the marker decides", R"({"no_torch": "yes"})", M::File, true},
      {"manifest text value, no marker", R"({"no_torch": "yes"})", M::None, false},
      {"manifest not JSON: the marker decides", "{no_torch: true", M::File, true},
      {"manifest without the key", R"({"version": 3})", M::File, true},
      {"manifest is an array", R"([{"no_torch": true}])", M::None, false},
      {"marker is a folder", std::nullopt, M::Folder, false},
      {"marker links to a file", std::nullopt, M::LinkToFile, true},
      {"marker link dangles", std::nullopt, M::DanglingLink, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zt::TempDir tmp;
    const auto tree = tmp / "zelvo_quarno";
    std::filesystem::create_directories(tree);
    if (row.manifest) zt::write_file(tree / "zelvo_install_manifest.json", *row.manifest);
    switch (row.marker) {
      case M::None:
        break;
      case M::File:
        zt::write_file(tree / ".zelvo-no-torch", "");
        break;
      case M::Folder:
        // The right name is not enough: a folder called like the marker must read as no marker.
        std::filesystem::create_directories(tree / ".zelvo-no-torch");
        break;
      case M::LinkToFile:
        zt::write_file(tmp / "elsewhere", "");
        // The target lies outside the tree, so the answer can be true only if the link is
        // followed.
        std::filesystem::create_symlink(tmp / "elsewhere", tree / ".zelvo-no-torch");
        break;
      case M::DanglingLink:
        // The target is never created. The link itself exists, so a check that did not follow it
        // would wrongly find a marker.
        std::filesystem::create_symlink(tmp / "missing", tree / ".zelvo-no-torch");
        break;
    }
    EXPECT_EQ(cmd::install_tree_without_torch(tree), row.no_torch);
  }

  // Wired into the installer fallback, and ignored by a forced reinstall.
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "fallback");
    zt::MutationWorld world;
    // The install is ready in both passes, yet the installer still runs: an update that exits with
    // code 1 leads to the fallback whatever the install's state, and force skips the update.
    world.make_managed_install();
    zt::write_file(world.quarno() / "zelvo_quarno" / "zelvo_install_manifest.json", R"({"no_torch":true})");
    zt::expect_passed(world.run([&] {
      Calls calls;
      zt::MutationRig rig(world, scripted(world, Outcome::fail("Update exited with code 1"), Outcome::ok(), calls));
      (void)rig.call("start_managed_repair", Json{{"forceInstaller", force}});
      ASSERT_EQ(calls.install_options.size(), 1u);
      // With the same manifest on disk, the fallback gives no_torch true and torch_upgrade false,
      // and the forced pass gives the reverse.
      EXPECT_EQ(calls.install_options[0].no_torch, !force);
      EXPECT_EQ(calls.install_options[0].torch_upgrade, force);
    }));
  }
}

}  // namespace
