// The install, update and repair commands end to end: the fake install
// script, the fake quarno tool's "quarno update", a backend the shell
// started, a backend started from a terminal, and the real guard over a
// port list of the test's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "lifecycle/managed_repair.hpp"
#include "fake_backend.hpp"
#include "fake_elevated_runner.hpp"
#include "install/system_packages.hpp"
#include "mutation_rig.hpp"
#include "process/backend_stop.hpp"
#include "update/update_process.hpp"

namespace {

namespace cmd = zelvo::lifecycle;
namespace proc = zelvo::process;
using zelvo::framework::Json;

constexpr std::chrono::milliseconds kConnect{500};

// Limits the guard's search to the given ports, so what else listens on the machine does not
// affect the result. The list is taken by value, sorted and then moved into the settings.
cmd::MutationCommandSettings guarding(std::vector<std::uint16_t> ports) {
  auto settings = zt::quiet_settings();
  std::sort(ports.begin(), ports.end());
  settings.guard.port_probe.ports = std::move(ports);
  settings.guard.port_probe.request_timeout = zt::kGuardAnswerLimit;
  return settings;
}

// A backend of this install started from a terminal: same home, no owner.
zt::FakeBackendOptions terminal_backend(const zt::MutationWorld& world, std::uint16_t port = 0) {
  zt::FakeBackendOptions o;
  o.home = world.home();
  // Port 0 leaves the choice to the fake, and the test reads it back with port(). Any other value
  // asks for exactly that port, which a test needs when the guard's list was fixed before the
  // backend started.
  if (port) {
    o.port = port;
    o.control = {{"port_mode", "requested"}};
  }
  return o;
}

std::string terminal_refusal(std::uint16_t port) {
  return "A Yarv Bot server for this install is already running from a terminal on port " + std::to_string(port) +
         ". Stop that server, or run `zelvo quarno update` from that terminal before using desktop repair/update.";
}

// The position of the first of `texts` equal to `text`, or npos.
std::size_t position(const std::vector<std::string>& texts, const std::string& text) {
  auto it = std::find(texts.begin(), texts.end(), text);
  return it == texts.end() ? std::string::npos : static_cast<std::size_t>(it - texts.begin());
}

// Keeps the order of the children, since the tests compare it with the order of the repair steps.
// A child without a type becomes "?", so it shows up in the comparison instead of being dropped.
std::vector<std::string> child_types(const zelvo::diagnostics::RepairGroupSummary& group) {
  std::vector<std::string> out;
  for (const auto& child : group.children) out.push_back(child.child_type.value_or("?"));
  return out;
}

// Three installs with different payloads run in turn and are read back in that order. Leaving out
// chatOnly still passes an explicit "0" for ZELVO_NO_TORCH, whereas leaving out skipLongPaths
// leaves its variable unset.
TEST(InstallCommand, RunsTheBundledScriptWithThePayloadsOptions) {
  zt::MutationWorld world;
  world.scenario("ok");
  zt::expect_passed(world.run([&] {
    zt::MutationRig rig(world);
    for (const Json& payload : {Json{{"chatOnly", true}}, Json::object(), Json{{"skipLongPaths", true}}}) {
      const auto reply = rig.call("start_install", payload);
      ASSERT_TRUE(reply.ok()) << reply.error();
      EXPECT_TRUE(reply->is_null());
    }
    const auto runs = world.install_runs();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].argv, "--tauri");
    EXPECT_EQ(runs[0].var("ZELVO_NO_TORCH"), "1");
    EXPECT_EQ(runs[1].var("ZELVO_NO_TORCH"), "0");
    EXPECT_EQ(runs[1].var("ZELVO_SKIP_LONG_PATHS"), "<unset>");
    EXPECT_EQ(runs[2].var("ZELVO_SKIP_LONG_PATHS"), "1");
    // The torch upgrade variable stays unset for a plain install; the forced reinstall further
    // down is the case that sets it.
    for (const auto& run : runs) EXPECT_EQ(run.var("ZELVO_TORCH_UPGRADE"), "<unset>");
    EXPECT_EQ(rig.app.count("install-complete"), 3u);
  }));
}

// Installation does not stop the shell's own backend by itself; it refuses and leaves the stopping
// to the caller. The port check shows the backend survived the refusal, and the empty list of runs
// shows the script was not started.
TEST(InstallCommand, RefusedWhileTheShellsOwnBackendRuns) {
  zt::MutationWorld world;
  world.make_managed_install();
  zt::expect_passed(world.run([&] {
    zt::MutationRig rig(world);
    const std::uint16_t port = zt::free_port();
    rig.start_own_backend(port);
    const auto reply = rig.call("start_install", Json{{"chatOnly", true}});
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "The Yarv Bot backend is still running. Stop it before starting installation.");
    EXPECT_TRUE(proc::loopback_port_accepts(port, kConnect)) << "the backend stopped answering";
    EXPECT_TRUE(world.install_runs().empty());
  }));
}

// The guard's list holds both backends, and the refusal has to name the terminal one. The check
// comes before the update stops anything, so a refused update must leave the shell's backend with
// the same process and an open port.
TEST(UpdateCommand, RefusedWhileATerminalBackendOfThisInstallRunsAndTheOwnBackendKeepsRunning) {
  zt::MutationWorld world;
  world.make_managed_install();
  zt::expect_passed(world.run([&] {
    zt::FakeBackend terminal(terminal_backend(world));
    const std::uint16_t own = zt::free_port();
    // The terminal backend chose its own port, so it has to be running before the guard's list can
    // be built.
    zt::MutationRig rig(world, guarding({own, terminal.port()}));
    rig.start_own_backend(own);
    const auto pid = rig.own_backend_pid();
    ASSERT_TRUE(pid);

    const auto reply = rig.call("start_backend_update");
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), terminal_refusal(terminal.port()));
    EXPECT_FALSE(rig.logged("Stopping backend before update..."));
    EXPECT_FALSE(zt::process_ended(*pid)) << "the shell's backend was stopped";
    EXPECT_TRUE(proc::loopback_port_accepts(own, kConnect));
    EXPECT_EQ(world.update_calls(), 0u);
  }));
}

TEST(UpdateCommand, StopsTheOwnBackendRunsTheUpdateAndLeavesTheBackendStopped) {
  zt::MutationWorld world;
  world.make_managed_install();
  world.conf({R"(UPDATE_LINES='["[TAURI:PROGRESS] Fetching wheels"]')"});
  zt::expect_passed(world.run([&] {
    const std::uint16_t own = zt::free_port();
    zt::MutationRig rig(world, guarding({own}));
    rig.start_own_backend(own);
    // The process id is taken before the update, because afterwards the shell no longer holds a
    // backend to ask. The check is fatal since the id is dereferenced later.
    const auto pid = rig.own_backend_pid();
    ASSERT_TRUE(pid);

    const auto reply = rig.call("start_backend_update");
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_TRUE(reply->is_null());
    EXPECT_TRUE(rig.logged("Stopping backend before update..."));
    EXPECT_TRUE(zt::eventually([&] { return zt::process_ended(*pid); }, 10000)) << "the backend still runs";
    EXPECT_EQ(world.update_calls(), 1u);
    EXPECT_EQ(rig.app.count("update-complete"), 1u);
    // Not started again: nothing held, nothing listening, the stop was meant.
    EXPECT_FALSE(*zelvo::process::has_owned_backend(*rig.states.backend));
    EXPECT_FALSE(proc::loopback_port_accepts(own, kConnect));
    EXPECT_TRUE(rig.states.shutdown_flag->is_set());
    EXPECT_TRUE(rig.states.diagnostics->copy().backend->intentional_stop);
  }));
}

// The update fails, so the repair goes on with the bundled installer, which succeeds. Both steps
// belong to one repair group with a final status of success, and the error of the failed update is
// not kept on that group.
TEST(ManagedRepair, FallsBackToTheInstallerAfterAFailedUpdateInOneGroup) {
  zt::MutationWorld world;
  world.make_managed_install();
  world.conf({"UPDATE_EXIT=1", R"(UPDATE_LINES='["[TAURI:PROGRESS] Fetching wheels"]')"});
  world.scenario("ok");
  zt::expect_passed(world.run([&] {
    ::setenv("CREATE_INSTALL", "1", 1);
    zt::MutationRig rig(world);
    const auto reply = rig.call("start_managed_repair");
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_TRUE(reply->is_null());

    const auto progress = rig.texts("repair-progress");
    const auto updating = position(progress, cmd::kRepairUpdating);
    const auto update_line = position(progress, "[TAURI:PROGRESS] Fetching wheels");
    const auto failed = position(progress, cmd::kRepairUpdateFailed);
    const auto installer_line = position(progress, "Downloading runtime");
    // A text that is absent has the position npos, the largest value, which satisfies any "less
    // than" on its right-hand side. Each position is therefore also tested on the left of the next
    // comparison, and the last one is compared with npos directly. Together they show that all
    // four texts appeared, in this order.
    EXPECT_EQ(updating, 0u);
    EXPECT_LT(updating, update_line);
    EXPECT_LT(update_line, failed);
    EXPECT_LT(failed, installer_line);
    EXPECT_NE(installer_line, std::string::npos);
    EXPECT_EQ(rig.app.count("repair-complete"), 1u);
    EXPECT_EQ(rig.app.count("repair-failed"), 0u);
    // Counts cannot be negative, so a sum of 0 means that neither event was sent. Inside a repair,
    // the results of the single steps must not look like those of a separate update or install.
    EXPECT_EQ(rig.app.count("update-failed") + rig.app.count("install-complete"), 0u) << "repair mode leaked events";
    EXPECT_EQ(rig.app.events().back().name, "repair-complete");
    EXPECT_TRUE(rig.logged("Managed repair update failed, falling back to bundled installer: "));
    EXPECT_TRUE(rig.logged("Managed repair complete after installer"));

    const auto history = rig.states.diagnostics->copy();
    ASSERT_EQ(history.repair_groups.size(), 1u);
    EXPECT_EQ(history.repair_groups[0].final_status, "success");
    EXPECT_EQ(history.repair_groups[0].last_error, std::nullopt);
    EXPECT_EQ(child_types(history.repair_groups[0]), (std::vector<std::string>{"update", "install"}));
    ASSERT_EQ(world.install_runs().size(), 1u);
    EXPECT_EQ(world.install_runs()[0].var("ZELVO_TORCH_UPGRADE"), "<unset>");
  }));
}

// The update alone is enough here: the install answers the capability query again afterwards, so
// the repair ends without the installer. The history then has a single child, and the message
// about a failed update must be absent.
TEST(ManagedRepair, AnUpdateThatMendsTheInstallNeedsNoInstaller) {
  zt::MutationWorld world;
  world.make_managed_install();
  // The capability query fails until the update mends the install.
  world.conf({"CAP_EXIT=1", "UPDATE_MODE=fix-install"});
  zt::expect_passed(world.run([&] {
    zt::MutationRig rig(world);
    const auto reply = rig.call("start_managed_repair");
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_TRUE(rig.logged("Managed repair complete after update"));
    EXPECT_EQ(rig.texts("repair-progress").front(), cmd::kRepairUpdating);
    EXPECT_EQ(position(rig.texts("repair-progress"), cmd::kRepairUpdateFailed), std::string::npos);
    EXPECT_TRUE(world.install_runs().empty());
    const auto history = rig.states.diagnostics->copy();
    EXPECT_EQ(child_types(history.repair_groups.at(0)), std::vector<std::string>{"update"});
  }));
}

// forceInstaller skips the update and goes straight to the installer. The manifest asks for no
// torch, yet the script gets ZELVO_NO_TORCH=0 and ZELVO_TORCH_UPGRADE=1, so a forced reinstall
// overrides the recorded choice. The fallback in the next test keeps it.
TEST(ManagedRepair, AForcedReinstallUpgradesTorchWhateverTheManifestSays) {
  zt::MutationWorld world;
  world.make_managed_install();
  zt::write_file(world.quarno() / "zelvo_quarno" / "zelvo_install_manifest.json", R"({"no_torch": true})");
  world.scenario("ok");
  zt::expect_passed(world.run([&] {
    zt::MutationRig rig(world);
    const auto reply = rig.call("start_managed_repair", Json{{"forceInstaller", true}});
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(rig.texts("repair-progress").front(), cmd::kRepairRunningInstaller);
    EXPECT_EQ(world.update_calls(), 0u);
    ASSERT_EQ(world.install_runs().size(), 1u);
    EXPECT_EQ(world.install_runs()[0].var("ZELVO_TORCH_UPGRADE"), "1");
    EXPECT_EQ(world.install_runs()[0].var("ZELVO_NO_TORCH"), "0");
    EXPECT_EQ(world.install_runs()[0].var("ZELVO_SKIP_LONG_PATHS"), "<unset>");
  }));
}

// The failing update forces the fallback, whose torch choice comes from the existing install. A
// manifest with true gives "1", and an install with neither manifest nor marker gives "0". The
// middle row has a text where a boolean belongs, next to the marker file, and must still give "1".
TEST(ManagedRepair, TheInstallerFallbackKeepsATorchFreeInstallTorchFree) {
  struct Row {
    const char* name;
    std::optional<std::string> manifest;
    bool marker;
    std::string no_torch;
  };
  const std::vector<Row> rows = {
      {"manifest true", R"({"no_torch": true})", false, "1"},
      {"manifest text, marker present", R"({"no_torch": "yes"})", true, "1"},
      {"neither", std::nullopt, false, "0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zt::MutationWorld world;
    world.make_managed_install();
    world.conf({"UPDATE_EXIT=1"});
    world.scenario("ok");
    const auto tree = world.quarno() / "zelvo_quarno";
    if (row.manifest) zt::write_file(tree / "zelvo_install_manifest.json", *row.manifest);
    if (row.marker) zt::write_file(tree / ".zelvo-no-torch", "");
    zt::expect_passed(world.run([&] {
      zt::MutationRig rig(world);
      const auto reply = rig.call("start_managed_repair");
      ASSERT_TRUE(reply.ok()) << reply.error();
      ASSERT_EQ(world.install_runs().size(), 1u);
      EXPECT_EQ(world.install_runs()[0].var("ZELVO_NO_TORCH"), row.no_torch);
    }));
  }
}

// First the update fails and the installer asks for system packages, so the call returns
// NEEDS_ELEVATION. After the packages are installed, a second call repeats update and install in
// the same group. Its children are then update, install, elevation, update, install, and the group
// ends as a success.
TEST(ManagedRepair, ElevationPausesTheRepairAndTheNextCallContinuesItsGroup) {
  zt::MutationWorld world;
  world.make_managed_install();
  world.conf({"UPDATE_EXIT=1"});
  world.scenario("sudo");
  zt::expect_passed(world.run([&] {
    // Only the run after the grant gets that far.
    ::setenv("CREATE_INSTALL", "1", 1);
    auto elevated = std::make_shared<zt::FakeElevatedRunner>();
    zelvo::install::InstallSettings install_settings;
    install_settings.elevated_runner = elevated;
    zt::MutationRig rig(world, zt::quiet_settings(), install_settings);

    auto reply = rig.call("start_managed_repair");
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "NEEDS_ELEVATION");
    const auto asked = rig.app.events_named("repair-needs-elevation");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].payload, (nlohmann::json{"libgomp1", "build-essential"}));
    // A pause for elevation is not a failure: the caller gets an error and its own event, but no
    // repair-failed.
    EXPECT_EQ(rig.app.count("repair-failed"), 0u);
    auto history = rig.states.diagnostics->copy();
    ASSERT_EQ(history.repair_groups.size(), 1u);
    // The id is copied out because `history` is overwritten after the second call, and the two ids
    // have to be compared.
    const std::string group = history.repair_groups[0].repair_group_id;
    EXPECT_EQ(history.repair_groups[0].final_status, "needs_elevation");
    EXPECT_EQ(history.repair_groups[0].last_error, "NEEDS_ELEVATION");
    // The pause must release the running state; otherwise the second call would be turned away as
    // a repair already running.
    EXPECT_FALSE(zelvo::update::is_repair_running(*rig.states.update));

    const auto granted =
        zelvo::install::install_system_packages(*rig.states.install, *rig.states.diagnostics, {"libgomp1"});
    ASSERT_TRUE(granted.ok()) << granted.error();

    // Switching the scenario lets the second installer run finish instead of asking for packages
    // again.
    world.scenario("ok");
    reply = rig.call("start_managed_repair");
    ASSERT_TRUE(reply.ok()) << reply.error();
    history = rig.states.diagnostics->copy();
    ASSERT_EQ(history.repair_groups.size(), 1u) << "the resumed repair began a new group";
    EXPECT_EQ(history.repair_groups[0].repair_group_id, group);
    EXPECT_EQ(history.repair_groups[0].final_status, "success");
    EXPECT_EQ(history.repair_groups[0].last_error, std::nullopt);
    EXPECT_EQ(child_types(history.repair_groups[0]),
              (std::vector<std::string>{"update", "install", "elevation", "update", "install"}));
    EXPECT_FALSE(rig.states.install->lock()->current_attempt) << "the paused attempt was not taken over";
  }));
}

TEST(ManagedRepair, RefusedWhileAnUpdateRuns) {
  zt::MutationWorld world;
  world.make_managed_install();
  // The update runs until the test stops it, so the repair is asked while
  // it surely still runs.
  world.conf({"UPDATE_SLEEP=120"});
  zt::expect_passed(world.run([&] {
    zt::MutationRig rig(world);
    // The update call blocks until the update ends, so it needs its own thread. An ASSERT in the
    // lambda leaves only the lambda, and the main flow still goes on to stop and join.
    std::thread update([&] {
      const auto reply = rig.call("start_backend_update");
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error(), "Update stopped.");
    });
    // Waits for both signs: the shell holds the child, and the tool has recorded its call. With
    // only the first, the update could be stopped before the call was on record, and the count at
    // the end would be wrong.
    const bool running = zt::eventually(
        [&] { return cmd::update_child_present(*rig.states.update) && world.update_calls() == 1; }, 20000);
    EXPECT_TRUE(running);
    // A failed wait skips the question but must not leave the body early. Destroying a thread that
    // was not joined ends the whole process, so the checks up to the join do not return.
    if (running) {
      const auto reply = rig.call("start_managed_repair");
      EXPECT_FALSE(reply.ok());
      if (!reply.ok()) {
        EXPECT_EQ(reply.error(), "An update or repair is already running.");
      }
    }
    // Stopping comes before the join, which would otherwise wait for the 120 s sleep. It is also
    // what makes the blocked call return "Update stopped.".
    const auto stopped = zelvo::update::stop_update(*rig.states.update);
    EXPECT_TRUE(stopped.ok()) << stopped.error();
    update.join();
    EXPECT_TRUE(rig.states.diagnostics->copy().repair_groups.empty());
    EXPECT_EQ(world.update_calls(), 1u);
  }));
}

// Stopping the backend is written to the log but must not appear among the progress texts shown
// for the repair.
TEST(ManagedRepair, StopsTheOwnBackendFirstWithoutSayingSoInItsProgress) {
  zt::MutationWorld world;
  world.make_managed_install();
  zt::expect_passed(world.run([&] {
    const std::uint16_t own = zt::free_port();
    zt::MutationRig rig(world, guarding({own}));
    rig.start_own_backend(own);
    const auto pid = rig.own_backend_pid();
    ASSERT_TRUE(pid);
    const auto reply = rig.call("start_managed_repair");
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_TRUE(rig.logged("Stopping backend before repair..."));
    EXPECT_EQ(position(rig.texts("repair-progress"), "Stopping backend before repair..."), std::string::npos);
    EXPECT_TRUE(zt::eventually([&] { return zt::process_ended(*pid); }, 10000));
    EXPECT_FALSE(*zelvo::process::has_owned_backend(*rig.states.backend));
    EXPECT_EQ(rig.app.count("repair-complete"), 1u);
  }));
}

// The guard has to look twice. At the start the port is free and the repair goes on; during the
// update a terminal backend takes that port. When the update then fails, the second look must
// refuse before the installer runs, and the refusal becomes the error of the call, the event and
// the group.
TEST(ManagedRepair, ABackendThatAppearedDuringTheUpdateStopsTheInstaller) {
  zt::MutationWorld world;
  world.make_managed_install();
  world.scenario("ok");
  zt::expect_passed(world.run([&] {
    const std::uint16_t port = zt::free_port();
    // Declared outside the callback so that the backend outlives the update step and still answers
    // when the guard looks again.
    std::unique_ptr<zt::FakeBackend> terminal;
    auto settings = guarding({port});
    // Stands in for the real update. It starts the backend on the port the guard already watches
    // and then reports a failure, which leads the repair towards the installer.
    settings.run_update = [&](auto&, auto&, auto&, const auto&) -> zelvo::Status {
      terminal = std::make_unique<zt::FakeBackend>(terminal_backend(world, port));
      return zelvo::err("Update exited with code 1");
    };
    zt::MutationRig rig(world, settings);
    const auto reply = rig.call("start_managed_repair");
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), terminal_refusal(port));
    EXPECT_EQ(rig.texts("repair-failed"), std::vector<std::string>{terminal_refusal(port)});
    const auto history = rig.states.diagnostics->copy();
    EXPECT_EQ(history.repair_groups.at(0).final_status, "failed");
    EXPECT_EQ(history.repair_groups.at(0).last_error, terminal_refusal(port));
    EXPECT_TRUE(world.install_runs().empty());
  }));
}

}  // namespace
