/*
 * Drives the install flow with a fake install script and checks each thing a run leaves behind:
 * the events sent to the page, the returned result, the diagnostics history, the phase log and the
 * environment the script recorded. Each test builds an InstallWorld and does its work inside
 * world.run; there an InstallHarness brings together the app, the install state and the
 * diagnostics for one or more runs. A scenario name, set before the run, decides how the script
 * behaves. Page commands such as the answer to an elevation request go through the call helper to
 * the same harness, because they act on the state the previous run left.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "command_call.hpp"
#include "diagnostics/phase_log.hpp"
#include "fake_elevated_runner.hpp"
#include "framework/command.hpp"
#include "install/system_packages.hpp"
#include "install_world.hpp"
#include "logging/log.hpp"

using namespace zelvo;
using namespace zelvo::install;
using Events = std::vector<std::pair<std::string, nlohmann::json>>;

namespace {

// Splits the events of one run into the stderr line and everything else, so
// that order is checked within each stream only.
Events without(const Events& events, const std::pair<std::string, nlohmann::json>& removed, int& found) {
  // Takes out every event equal in both name and payload, not just the first, and starts `found`
  // from zero, so a caller that expects 1 also notices a line delivered twice.
  Events out;
  found = 0;
  for (const auto& e : events) {
    if (e == removed) {
      ++found;
      continue;
    }
    out.push_back(e);
  }
  return out;
}

// An attempt can list several log files; they are joined in the listed order so that a search
// covers the whole attempt whichever segment holds the line.
std::string phase_log_of(const diagnostics::AttemptSummary& attempt) {
  std::string all;
  for (const auto& segment : attempt.log_segments) all += zt::read_file(segment);
  return all;
}

}  // namespace

TEST(InstallRunner, SuccessfulRunEmitsProgressAndGivesTheScriptItsEnvironment) {
  zt::InstallWorld world;
  world.scenario("ok");
  EXPECT_EQ(world.run([&] {
    // Overrides of the shell's own environment must not reach the script.
    ::setenv("ZELVO_QUARNO_HOME", "/elsewhere", 1);
    ::setenv("QUARNO_HOME", "/elsewhere", 1);
    ::setenv("ZELVO_HOME", "/elsewhere", 1);
    ::setenv("ZELVO_PORTABLE", "1", 1);
    // Built after the variables are set, so that both the harness's own set-up and the run see
    // them.
    zt::InstallHarness h(world);
    ASSERT_TRUE(h.run().ok());

    const std::string script = world.script().string();
    int stderr_lines = 0;
    const Events stdout_side = without(h.events(), {"install-progress", "warn line"}, stderr_lines);
    EXPECT_EQ(stderr_lines, 1);
    // A step or progress marker gives two events: first the parsed text under its own name, then
    // the raw line as install-progress. The [TAURI:DL] line gives none, since this list is
    // compared in full; it must still turn up in the phase log, which is checked further down.
    const Events expected = {
        {"install-progress", "Starting installation..."},
        {"install-progress", "Using script: " + script},
        {"install-step", "Preparing"},
        {"install-progress", "[TAURI:STEP] Preparing"},
        {"install-progress-detail", "Downloading runtime"},
        {"install-progress", "[TAURI:PROGRESS] Downloading runtime"},
        {"install-progress", "plain line"},
        {"install-complete", nullptr},
    };
    EXPECT_EQ(stdout_side, expected);

    const auto records = world.records();
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0];
    EXPECT_EQ(r.argv, "--tauri");
    // The working folder comes from the user's home, although ZELVO_HOME pointed elsewhere when
    // the run began.
    EXPECT_EQ(r.cwd, (world.home() / ".zelvo-ai").string());
    EXPECT_EQ(r.pgid, r.pid) << "the script leads its own process group";
    const std::map<std::string, std::string> env = {
        {"ZELVO_DESKTOP_BACKEND_VERSION", "2026.10.11+202612110121.yarv"},
        {"ZELVO_NO_TORCH", "0"},
    };
    // The whole map is compared, so a recorded override that got through would fail as an extra
    // entry. Only names starting with PYTHON are left out of the comparison.
    std::map<std::string, std::string> seen;
    for (const auto& [name, value] : r.env)
      if (!name.starts_with("PYTHON")) seen.emplace(name, value);
    EXPECT_EQ(seen, env);

    const auto history = h.diagnostics->copy();
    ASSERT_TRUE(history.install);
    EXPECT_EQ(history.install->flow, "install");
    EXPECT_EQ(history.install->exit_status, "exit status: 0");
    EXPECT_EQ(history.install->last_error, std::nullopt);
    EXPECT_FALSE(history.install->intentional_stop);
    EXPECT_EQ(history.install->steps.items, std::vector<std::string>{"Preparing"});
    const std::string log = phase_log_of(*history.install);
    EXPECT_NE(log.find("[meta] Using script: " + script + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[stdout] [TAURI:DL] torch.whl 2.1 GB\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[stderr] warn line\n"), std::string::npos) << log;

    // Success closes the attempt. A run that ends by asking for elevation leaves it open instead,
    // as the elevation test checks.
    EXPECT_FALSE(h.install->lock()->current_attempt);
    EXPECT_FALSE(is_install_running(*h.install));
  }), 0);
}

TEST(InstallRunner, FreshInstallLaysOutAManagedInstall) {
  zt::InstallWorld world;
  world.scenario("ok");
  EXPECT_EQ(world.run([&] {
    ::setenv("CREATE_INSTALL", "1", 1);
    ::setenv("FAKE_CLI", (std::filesystem::path(ZELVO_SOURCE_DIR) / "tests/fake_quarno/zelvo").c_str(), 1);
    // Two settings are seeded to tell the removal of one line from the loss of the whole file:
    // after the run CAP_EXIT must be gone while HELP_EXIT=0 is still there.
    zt::write_file(world.quarno() / "fake-cli.conf", "CAP_EXIT=3\nHELP_EXIT=0\n");
    zt::InstallHarness h(world);
    ASSERT_TRUE(h.run().ok());
    const auto bin = world.quarno() / "zelvo_quarno" / "bin";
    EXPECT_TRUE(std::filesystem::exists(bin / "zelvo"));
    EXPECT_TRUE(std::filesystem::exists(bin / "fake_update.py"));
    // Only the length is checked, not the value. A trailing newline would make it 65 and fail.
    EXPECT_EQ(zt::read_file(world.quarno() / "share" / "quarno_install_id").size(), 64u);
    EXPECT_EQ(zt::read_file(world.quarno() / "fake-cli.conf"), "HELP_EXIT=0\n") << "capability overrides removed";
    // The installed tool runs on its own.
    EXPECT_EQ(zt::sh("'" + (bin / "zelvo").string() + "' quarno update"), 0);
  }), 0);
}

TEST(InstallRunner, NothingFromTheShellsEnvironmentRunsBeforeOrInsideTheScript) {
  zt::InstallWorld world;
  world.scenario("ok");
  EXPECT_EQ(world.run([&] {
    ::setenv("CREATE_INSTALL", "1", 1);
    ::setenv("FAKE_CLI", (std::filesystem::path(ZELVO_SOURCE_DIR) / "tests/fake_quarno/zelvo").c_str(), 1);
    // What bash would run before the script's first line, or in place of
    // the commands it calls.
    const auto ran = world.root() / "ran";
    // This file and the mkdir function below both append to `ran`, so the mere existence of `ran`
    // after the run proves that one of them was executed, and its text, printed on failure, tells
    // which.
    const auto startup = world.root() / "startup.sh";
    zt::write_file(startup, "echo startup file >> '" + ran.string() + "'\n");
    ::setenv("BASH_ENV", startup.c_str(), 1);
    ::setenv("ENV", startup.c_str(), 1);
    ::setenv("BASH_FUNC_mkdir%%", ("() {  echo mkdir function >> '" + ran.string() + "'\n}").c_str(), 1);
    ::setenv("SHELLOPTS", "xtrace", 1);
    ::setenv("BASHOPTS", "xpg_echo", 1);
    zt::InstallHarness h(world);
    ASSERT_TRUE(h.run().ok());
    EXPECT_FALSE(std::filesystem::exists(ran)) << zt::read_file(ran);
    // BASH_FUNC_mkdir%% is the name under which bash hands an exported function to its children.
    // An imported one would replace the command, write its line and create nothing, so the folder
    // is a second proof besides the absence of `ran`.
    EXPECT_TRUE(std::filesystem::is_directory(world.quarno() / "zelvo_quarno" / "bin")) << "the real mkdir did not run";
    // With xtrace on, bash prints each command to stderr behind a "+", and stderr lines reach the
    // page as events. The is_string test has to come first: install-complete carries null, and
    // get<std::string>() throws on that.
    std::vector<std::string> traced;
    for (const auto& [name, payload] : h.events())
      if (payload.is_string() && payload.get<std::string>().starts_with("+")) traced.push_back(payload);
    EXPECT_EQ(traced, std::vector<std::string>{}) << "the script ran with the shell's xtrace";
  }), 0);
}

TEST(InstallRunner, RepairModeSendsEverythingToRepairProgress) {
  zt::InstallWorld world;
  world.scenario("ok");
  EXPECT_EQ(world.run([&] {
    zt::InstallHarness h(world);
    // The id ties the run to this repair: the attempt is then looked up among the group's
    // children, not in history.install, where a plain install is kept.
    const std::string group = diagnostics::begin_repair_group(*h.diagnostics);
    // All three options are switched on together, so the check of the environment below shows that
    // each variable follows its option, but not which position in the braces belongs to which
    // variable.
    ASSERT_TRUE(h.run(InstallEventMode::Repair, group, {true, true, true}).ok());

    int stderr_lines = 0;
    const Events stdout_side = without(h.events(), {"repair-progress", "warn line"}, stderr_lines);
    EXPECT_EQ(stderr_lines, 1);
    // Repair mode sends each marker line only once: the step as its raw line, the progress marker
    // as its parsed text. There is no completion event either, because one install is only a part
    // of the repair.
    const Events expected = {
        {"repair-progress", "Starting installation..."},
        {"repair-progress", "Using script: " + world.script().string()},
        {"repair-progress", "[TAURI:STEP] Preparing"},
        {"repair-progress", "Downloading runtime"},
        {"repair-progress", "plain line"},
    };
    EXPECT_EQ(stdout_side, expected);

    const auto env = world.records().at(0).env;
    EXPECT_EQ(env.at("ZELVO_TORCH_UPGRADE"), "1");
    EXPECT_EQ(env.at("ZELVO_SKIP_LONG_PATHS"), "1");
    EXPECT_EQ(env.at("ZELVO_NO_TORCH"), "1");

    const auto history = h.diagnostics->copy();
    ASSERT_EQ(history.repair_groups.size(), 1u);
    ASSERT_EQ(history.repair_groups[0].children.size(), 1u);
    EXPECT_EQ(history.repair_groups[0].children[0].child_type, "install");
    EXPECT_EQ(history.repair_groups[0].children[0].exit_status, "exit status: 0");
  }), 0);
}

namespace {
// Runs a command by name and gives its outcome as one line: "null" for success without a value,
// "error: ..." for a failure. The table is new for each call, so nothing that one call leaves for
// the next may live in it.
std::string call(zt::FakeApp& app, const char* name, framework::Json payload) {
  framework::CommandTable table;
  register_commands(table);
  return zt::call_command(table, app, name, std::move(payload), zt::CommandEntry::Gate).line();
}
}  // namespace

TEST(InstallRunner, ElevationRequestThenSystemPackages) {
  zt::InstallWorld world;
  EXPECT_EQ(world.run([&] {
    // Keeps the argument lists it is given, so the test can tell a request refused before the
    // first command (no new entry) from one that was carried out.
    auto runner = std::make_shared<zt::FakeElevatedRunner>();
    InstallSettings settings;
    settings.elevated_runner = runner;
    settings.apt_get = world.root() / "apt-get";
    zt::write_file(settings.apt_get, "");
    zt::InstallHarness h(world, settings);

    world.scenario("sudo");
    // A request needs both the exit code 2 and the script's package list. FailureMessages holds
    // the counterparts: exit2-nomarker and sudo-exit1 end as ordinary failures with codes 2 and 1.
    auto result = h.run();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "NEEDS_ELEVATION");
    EXPECT_EQ(h.app.events_named("install-needs-elevation").size(), 1u);
    EXPECT_EQ(h.app.events_named("install-needs-elevation").at(0).payload,
              nlohmann::json({"libgomp1", "build-essential"}));
    EXPECT_EQ(h.app.count("install-failed"), 0u);
    auto attempt = *h.diagnostics->copy().install;
    EXPECT_EQ(attempt.exit_status, "exit status: 2");
    EXPECT_EQ(attempt.last_error, "needs_elevation");
    EXPECT_EQ(attempt.elevation_packages, (std::vector<std::string>{"libgomp1", "build-essential"}));
    // The attempt stays open while the page has yet to answer, so that the answer can still be
    // recorded on it.
    EXPECT_TRUE(h.install->lock()->current_attempt);

    // A perfectly good package name is refused as well: only names from the pending request are
    // accepted, whatever the page sends.
    EXPECT_EQ(call(h.app, "install_system_packages", {{"packages", {"curl"}}}),
              "error: Package 'curl' was not requested by the install script");
    EXPECT_TRUE(runner->calls().empty());
    // The page may approve a part of the request. Two packages were asked for and one is sent, so
    // apt-get updates its lists first and then installs just that one.
    EXPECT_EQ(call(h.app, "install_system_packages", {{"packages", {"libgomp1"}}}), "null");
    const std::string apt = settings.apt_get.string();
    EXPECT_EQ(runner->calls(),
              (std::vector<std::vector<std::string>>{{apt, "update", "-y"}, {apt, "install", "-y", "libgomp1"}}));

    // A request whose first name is not a package name never reaches apt-get.
    world.scenario("sudo-bad");
    ASSERT_EQ(h.run().error(), "NEEDS_ELEVATION");
    EXPECT_EQ(call(h.app, "install_system_packages", {{"packages", {"bad/name"}}}),
              "error: Invalid package name: bad/name");
    // Still the update and the install from before. The name is on the script's own list this
    // time, so the error is about its form, not about a package nobody requested.
    EXPECT_EQ(runner->calls().size(), 2u);
    attempt = *h.diagnostics->copy().install;
    EXPECT_EQ(attempt.last_error, "Invalid package name: bad/name");
    // A refused name ends the matter: the attempt is closed with the error, unlike after the valid
    // request above, which kept it open.
    EXPECT_FALSE(h.install->lock()->current_attempt);

    // The next spawn forgets the old request.
    world.scenario("ok");
    ASSERT_TRUE(h.run().ok());
    EXPECT_TRUE(h.install->lock()->pending_elevation_packages.empty());
  }), 0);
}

TEST(InstallRunner, RepairElevationAndCancel) {
  zt::InstallWorld world;
  world.scenario("sudo");
  EXPECT_EQ(world.run([&] {
    zt::InstallHarness h(world);
    const std::string group = diagnostics::begin_repair_group(*h.diagnostics);
    ASSERT_EQ(h.run(InstallEventMode::Repair, group).error(), "NEEDS_ELEVATION");
    EXPECT_EQ(h.app.events_named("repair-needs-elevation").size(), 1u);
    EXPECT_EQ(h.app.count("install-needs-elevation"), 0u);

    // The payload names no attempt, so the command has to find the waiting one by itself. It then
    // marks both levels: the group as canceled, and its child as stopped on purpose with its own
    // error text.
    EXPECT_EQ(call(h.app, "cancel_pending_elevation", framework::Json::object()), "null");
    const auto history = h.diagnostics->copy();
    ASSERT_EQ(history.repair_groups.size(), 1u);
    EXPECT_EQ(history.repair_groups[0].final_status, "canceled");
    EXPECT_EQ(history.repair_groups[0].children.at(0).last_error, "elevation_canceled");
    EXPECT_TRUE(history.repair_groups[0].children.at(0).intentional_stop);
  }), 0);
}

// The page's refusal of an elevation may come late, or twice: it must never
// mark the run that is going on by then, nor the answer already given.
TEST(InstallRunner, ALateRefusalOfElevationChangesNothing) {
  zt::InstallWorld world;
  EXPECT_EQ(world.run([&] {
    auto runner = std::make_shared<zt::FakeElevatedRunner>();
    InstallSettings settings;
    settings.elevated_runner = runner;
    settings.apt_get = world.root() / "apt-get";
    zt::write_file(settings.apt_get, "");
    zt::InstallHarness h(world, settings);
    const std::string group = diagnostics::begin_repair_group(*h.diagnostics);

    world.scenario("sudo");
    ASSERT_EQ(h.run(InstallEventMode::Repair, group).error(), "NEEDS_ELEVATION");
    // The approved installation becomes a child of the same repair group, which is why three
    // children are expected at the end and not two.
    EXPECT_EQ(call(h.app, "install_system_packages", {{"packages", {"libgomp1"}}}), "null");
    // Answered: a refusal now is stale.
    EXPECT_EQ(call(h.app, "cancel_pending_elevation", framework::Json::object()), "null");

    // The repair's install runs again; refusals arrive while it runs.
    world.scenario("wait-go");
    // Written by the thread and read only after join(), so it needs no lock. Being optional, it
    // tells a run that left no result from one that failed.
    std::optional<Status> second;
    std::thread running([&] { second = h.run(InstallEventMode::Repair, group); });
    // The refusals below prove something only while the second install is under way, so the test
    // waits for that state, for up to 30 seconds.
    ASSERT_TRUE(zt::eventually([&] { return is_install_running(*h.install); }, 30000));
    EXPECT_EQ(call(h.app, "cancel_pending_elevation", framework::Json::object()), "null");
    EXPECT_EQ(call(h.app, "cancel_pending_elevation", framework::Json::object()), "null");
    EXPECT_TRUE(h.install->lock()->current_attempt) << "the running install lost its attempt";
    // The order matters: this file is written only after both refusals were answered and the
    // attempt was checked, so the run they might have marked was still the current one.
    zt::write_file(world.home() / "fake-install.go", "");
    running.join();
    ASSERT_TRUE(second && second->ok()) << (second ? second->error() : "no result");

    const auto history = h.diagnostics->copy();
    ASSERT_EQ(history.repair_groups.size(), 1u);
    const auto& repair = history.repair_groups[0];
    EXPECT_NE(repair.final_status, std::optional<std::string>("canceled"));
    ASSERT_EQ(repair.children.size(), 3u);  // install, elevation, install
    // Comparing with a filled optional lets a child without any error pass; only the cancellation
    // text itself is a failure here.
    for (const auto& child : repair.children) {
      EXPECT_FALSE(child.intentional_stop) << child.child_type.value_or("");
      EXPECT_NE(child.last_error, std::optional<std::string>("elevation_canceled")) << child.child_type.value_or("");
    }
    EXPECT_EQ(repair.children[1].exit_status, "exit status: 0");
    EXPECT_EQ(repair.children[2].exit_status, "exit status: 0");
  }), 0);
}

TEST(InstallRunner, FailureMessages) {
  struct Case {
    const char* scenario;
    // The full text, expected word for word in three places: the returned error, the payload of
    // install-failed and the attempt's last_error.
    std::string message;
    bool disk_full;
  };
  // 199 rounds of five characters reach 995, and the last four letters make it 999. The expected
  // message holds all of them, so a text of this length must come through uncut.
  std::string long_text;
  while (long_text.size() < 995) long_text += "word ";
  long_text += "abcd";
  const std::string unavailable =
      "Installation failed: install.sh, which Yarv Bot needs to finish setting up, is missing or cannot be read. "
      "Security software may have quarantined or blocked it. Restore it from quarantine or reinstall Yarv Bot, then "
      "try again.";
  // Text from the script wins over the general sentence with the exit code, which is used only
  // when the script gave nothing usable. A script killed by a signal has no exit code and is
  // reported as -1. The two rows with the disk flag reach it by different wordings, one plain and
  // one with errno 28.
  const Case cases[] = {
      {"error-long", "Installation failed: " + long_text, false},
      {"default-disk", "Installation failed: Not enough free space, so the disk is full", true},
      {"disk-stderr", "Installation failed: Download failed: OSError: [Errno 28] No space left on device (os error 28)",
       true},
      {"clear", "Installation failed: last plain", false},
      {"exit1", "Installation failed with exit code 1. Open the installer logs for details.", false},
      {"exit2-nomarker", "Installation failed with exit code 2. Open the installer logs for details.", false},
      {"sudo-exit1", "Installation failed with exit code 1. Open the installer logs for details.", false},
      {"signal", "Installation failed with exit code -1. Open the installer logs for details.", false},
      {"security",
       "Installation failed: At line:1 FullyQualifiedErrorId : ScriptContainedMaliciousContent,Microsoft Security "
       "software blocked the installer before it started, so no installation steps ran; only diagnostic logs may have "
       "been written. This is usually a false positive: reinstall from an official Yarv Bot package, and if an "
       "unmodified copy is still blocked, update your security product's definitions or report it to your vendor. Do "
       "not disable endpoint protection.",
       false},
      {"vanish", unavailable, false},
  };
  zt::InstallWorld world;
  EXPECT_EQ(world.run([&] {
    for (const auto& c : cases) {
      // All rows share one world, and a scenario may leave it without its script. Putting the
      // script back first keeps the rows independent of their order.
      if (!std::filesystem::exists(world.script()))
        std::filesystem::copy_file(std::filesystem::path(ZELVO_SOURCE_DIR) / "tests/fake_quarno/install.sh",
                                   world.script());
      world.scenario(c.scenario);
      // A fresh harness for each row, so its event list starts empty and exactly one
      // install-failed can be demanded.
      zt::InstallHarness h(world);
      auto result = h.run();
      ASSERT_FALSE(result.ok()) << c.scenario;
      EXPECT_EQ(result.error(), c.message) << c.scenario;
      const auto failed = h.app.events_named("install-failed");
      ASSERT_EQ(failed.size(), 1u) << c.scenario;
      EXPECT_EQ(failed[0].payload, (nlohmann::json{{"message", c.message}, {"diskFull", c.disk_full}})) << c.scenario;
      const auto attempt = *h.diagnostics->copy().install;
      EXPECT_EQ(attempt.last_error, c.message) << c.scenario;
      EXPECT_FALSE(h.install->lock()->current_attempt) << c.scenario;
    }
  }), 0);
}

TEST(InstallRunner, FailureTextsLeaveNoSecretBehind) {
  zt::InstallWorld world;
  world.scenario("error");
  EXPECT_EQ(world.run([&] {
    zt::InstallHarness h(world);
    auto result = h.run();
    ASSERT_FALSE(result.ok());
    // Only the beginning is compared, since the rest of the sentence holds the text that had to be
    // altered.
    EXPECT_TRUE(result.error().starts_with("Installation failed: Could not download torch (")) << result.error();
    EXPECT_EQ(result.error().find("SENTINEL0123456789"), std::string::npos) << result.error();
    const auto failed = h.app.events_named("install-failed");
    ASSERT_EQ(failed.size(), 1u);
    // The event and the history are compared with the returned error, so the one search for the
    // sentinel above covers all three places.
    EXPECT_EQ(failed[0].payload["message"], result.error());
    EXPECT_EQ(failed[0].payload["diskFull"], false);
    EXPECT_EQ(h.diagnostics->copy().install->last_error, result.error());
  }), 0);
}

TEST(InstallRunner, ChosenRootIsCheckedAndHandedToTheScript) {
  zt::InstallWorld world;
  world.scenario("ok");
  // Not created yet: the installer creates it.
  const auto chosen = world.root() / "chosen";
  // The choice is stored as a line ending in a newline, while the script must get the bare path:
  // the newline has to be stripped on reading.
  zt::write_file(world.home() / ".zelvo-ai" / "desktop_quarno_home", chosen.string() + "\n");
  EXPECT_EQ(world.run([&] {
    zt::InstallHarness h(world);
    auto ran = h.run();
    ASSERT_TRUE(ran.ok()) << ran.error();
    const auto env = world.records().at(0).env;
    // These three variables appear only with a chosen folder; the first test, which compares the
    // whole environment of a default install, expects none of them.
    EXPECT_EQ(env.at("ZELVO_QUARNO_HOME"), chosen.string());
    EXPECT_EQ(env.at("ZELVO_DESKTOP_CHOSEN_QUARNO_HOME"), "1");
    EXPECT_EQ(env.at("ZELVO_ISOLATE_UV_CACHE"), "1");

    // Foreign files in the chosen folder: refused before any child starts.
    std::filesystem::remove_all(chosen);
    // The folder was emptied of what the first run left there, so this file alone is the reason
    // for the refusal.
    zt::write_file(chosen / "holiday.jpg", "x");
    zt::InstallHarness refused(world);
    auto result = refused.run();
    ASSERT_FALSE(result.ok());
    const std::string text = chosen.string() + " already contains other files. Choose another folder.";
    EXPECT_EQ(result.error(), text);
    // Still the one record of the first run, so the script was not started again. The refusal also
    // sends no install-failed; it shows only in the returned error and, with the name of the stage
    // in front, in the history.
    EXPECT_EQ(world.records().size(), 1u);
    EXPECT_EQ(refused.app.count("install-failed"), 0u);
    EXPECT_EQ(refused.diagnostics->copy().install->last_error, "spawn_install_script: " + text);
  }), 0);
}

TEST(InstallRunner, AnEmptyChosenFolderIsJudgedBeforeTheRunWritesIntoIt) {
  zt::InstallWorld world;
  world.scenario("ok");
  // The folder exists and is empty: the quarno dir is already the chosen
  // folder, so the attempt's phase log lands in it.
  const auto chosen = world.root() / "chosen";
  std::filesystem::create_directories(chosen);
  zt::write_file(world.home() / ".zelvo-ai" / "desktop_quarno_home", chosen.string() + "\n");
  EXPECT_EQ(world.run([&] {
    zt::InstallHarness h(world);
    auto ran = h.run();
    ASSERT_TRUE(ran.ok()) << ran.error();
    ASSERT_EQ(world.records().size(), 1u);
    EXPECT_EQ(world.records()[0].env.at("ZELVO_QUARNO_HOME"), chosen.string());
    // Guards the point of the test. With the log in the chosen folder, a check made after the log
    // was opened would find "logs" there and no longer an empty folder; with the log elsewhere,
    // the order would not matter and the test would prove nothing.
    EXPECT_TRUE(std::filesystem::is_directory(chosen / "logs")) << "the phase log went elsewhere";
    EXPECT_EQ(h.diagnostics->copy().install->last_error, std::nullopt);
  }), 0);
}

TEST(InstallRunner, MissingScriptOrResourceFolder) {
  zt::InstallWorld world;
  std::filesystem::remove(world.script());
  EXPECT_EQ(world.run([&] {
    zt::InstallHarness h(world);
    auto result = h.run();
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().starts_with("Installation failed: install.sh, which Yarv Bot needs")) << result.error();
    const auto failed = h.app.events_named("install-failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].payload, (nlohmann::json{{"message", result.error()}, {"diskFull", false}}));
    // The start is announced before the script is looked at, while "Using script: ..." comes only
    // once it was found usable.
    EXPECT_EQ(h.app.count("install-progress"), 1u) << "only the start was announced";

    zt::InstallHarness nowhere(world);
    // Without a resource folder there is no path to try at all. That ends at an earlier stage than
    // a missing script: no install-failed event, and the stage's name stands before the error in
    // the history.
    nowhere.app.set_resource_dir({});
    result = nowhere.run();
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().starts_with("Failed to resolve bundled install.sh: ")) << result.error();
    EXPECT_EQ(nowhere.app.count("install-failed"), 0u);
    EXPECT_EQ(nowhere.diagnostics->copy().install->last_error, "resolve_install_script: " + result.error());

    // An installed program whose package brought no install script: only a
    // new package helps, and the text says so.
    zt::InstallHarness packaged(world);
    // The same missing file as in the first part; only the layout differs, and that turns the
    // advice about security software into the advice to reinstall the package.
    packaged.app.set_resource_dir(world.resources(), zelvo::framework::ResourceLayout::Installed);
    result = packaged.run();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Failed to resolve bundled install.sh: install.sh is not part of this installation: " +
                                  world.script().string() + " does not exist. Reinstall the package to restore it.");
    EXPECT_EQ(packaged.app.count("install-failed"), 0u);
    EXPECT_EQ(packaged.diagnostics->copy().install->last_error, "resolve_install_script: " + result.error());

    // There, but not to be opened (a link whose file is gone): the advice
    // about security software stands.
    std::filesystem::create_symlink(world.root() / "quarantined.sh", world.script());
    // std::filesystem::exists follows links and says false here, just as for a script that was
    // never there. Telling the two apart takes a look at the entry itself, not at its target.
    zt::InstallHarness blocked(world);
    blocked.app.set_resource_dir(world.resources(), zelvo::framework::ResourceLayout::Installed);
    result = blocked.run();
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().starts_with("Installation failed: install.sh, which Yarv Bot needs")) << result.error();
    EXPECT_EQ(blocked.app.count("install-failed"), 1u);
  }), 0);
}

TEST(InstallRunner, FloodOfLinesArrivesInOrder) {
  zt::InstallWorld world;
  world.scenario("flood");
  EXPECT_EQ(world.run([&] {
    zt::InstallHarness h(world);
    // Only a hang is wrong here (the test's own time limit catches it); how
    // fast lines go through is for bench/.
    ASSERT_TRUE(h.run().ok());
    // Counts from 1 and steps on with each match, so a lost, doubled or swapped line breaks the
    // comparison at once, and the fatal assertion stops there without reporting all the later
    // lines too. Lines missing at the very end show only in the last check: after 100,000 lines
    // `next` must stand at 100,001.
    std::size_t next = 1;
    for (const auto& e : h.app.events_named("install-progress")) {
      const std::string text = e.payload.get<std::string>();
      if (!text.starts_with("flood line ")) continue;
      ASSERT_EQ(text, "flood line " + std::to_string(next)) << "lines out of order";
      ++next;
    }
    EXPECT_EQ(next, 100'001u);
  }), 0);
}
