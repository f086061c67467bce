/*
 * Checks the step that installs system packages with elevated rights after an install script has
 * asked for them. An Elevation sets up the state such a run leaves behind, and a fake runner hands
 * out queued results and records each command, so nothing is really installed. A request is first
 * checked against the packages asked for, then runs apt-get update and apt-get install, and the
 * outcome goes into the diagnostics and the phase log. The tests also cover cancelling, a missing
 * pkexec, capped output and the two app commands built on top.
 */
#include <gtest/gtest.h>

#include <future>

#include "command_call.hpp"
#include "diagnostics/phase_log.hpp"
#include "fake_app.hpp"
#include "fake_elevated_runner.hpp"
#include "framework/command.hpp"
#include "install/elevated_runner.hpp"
#include "install/system_packages.hpp"
#include "logging/log.hpp"
#include "test_env.hpp"

using namespace zelvo;
using namespace zelvo::install;
using Argv = std::vector<std::string>;

namespace {

// The state an install run leaves after asking for elevation, with a fake
// elevated runner and an apt-get that exists, in a temporary home.
struct Elevation {
  // Declared first because apt_get is built from it during member initialisation.
  zt::TempDir tmp;
  std::shared_ptr<zt::FakeElevatedRunner> runner = std::make_shared<zt::FakeElevatedRunner>();
  std::filesystem::path apt_get = tmp / "apt-get";
  std::shared_ptr<InstallProcess> install;
  std::shared_ptr<diagnostics::DiagnosticsSnapshot> diagnostics = diagnostics::DiagnosticsSnapshot::create_for_app();
  diagnostics::AttemptLog attempt;

  // A group name makes the attempt a child of that repair group instead of a plain install
  // attempt. Passing real_runner puts it in place of the fake, whose list of calls then stays
  // empty.
  explicit Elevation(std::vector<std::string> requested, std::optional<std::string> group = std::nullopt,
                     std::shared_ptr<ElevatedRunner> real_runner = nullptr) {
    // An empty file is enough: the code looks for apt-get's presence, and the fake runner never
    // executes it.
    zt::write_file(apt_get, "");
    InstallSettings settings;
    settings.apt_get = apt_get;
    settings.elevated_runner = real_runner ? real_runner : runner;
    install = std::make_shared<InstallProcess>(settings);
    attempt = group ? diagnostics::begin_repair_child(*diagnostics, *group, "install")
                    : diagnostics::begin_attempt(*diagnostics, "install", std::nullopt, std::nullopt);
    // The attempt is already finished when elevation is requested. Its "needs_elevation" error is
    // what later checks find when a call was meant to record nothing.
    diagnostics::finish_attempt(*diagnostics, attempt, "exit status: 2", false, "needs_elevation");
    // The guard lasts to the end of the constructor, so the three fields below are set under one
    // lock.
    auto rec = install->lock();
    rec->pending_elevation_packages = std::move(requested);
    // Stored as a copy, so phase_log() can still reach the writer through attempt after the code
    // under test has let current_attempt go.
    rec->current_attempt = attempt;
    rec->awaiting_elevation = true;
  }

  Status request(const std::vector<std::string>& packages) {
    return install_system_packages(*install, *diagnostics, packages);
  }
  // Dereferences an optional, so it is meant for runs without a group; the repair tests read
  // repair_groups instead.
  diagnostics::AttemptSummary install_attempt() { return *diagnostics->copy().install; }
  bool attempt_kept() { return install->lock()->current_attempt.has_value(); }
  // The log can be spread over several segments. Joining them lets a test search for a line
  // without knowing which segment holds it.
  std::string phase_log() {
    std::string all;
    for (const auto& segment : attempt.writer->segments()) all += zt::read_file(segment);
    return all;
  }
};


}  // namespace

TEST(SystemPackages, InstallsExactlyTheRequestedNamesAsSeparateArguments) {
  zt::in_temp_home([] {
    Elevation e({"libgomp1", "build-essential"});
    // Results are handed out in the order they are queued: the first answers apt-get update, the
    // second apt-get install.
    e.runner->push(zt::FakeElevatedRunner::exited(0, "Hit:1 deb", ""));
    e.runner->push(zt::FakeElevatedRunner::exited(0, "Setting up libgomp1", ""));
    ASSERT_TRUE(e.request({"libgomp1"}).ok());
    // Two packages were requested by the script but only one is asked for here, and only that one
    // may reach the command line, as an argument of its own.
    EXPECT_EQ(e.runner->calls(), (std::vector<Argv>{{e.apt_get.string(), "update", "-y"},
                                                     {e.apt_get.string(), "install", "-y", "libgomp1"}}));
    const auto summary = e.install_attempt();
    // Finished again with apt-get's status; no new error.
    EXPECT_EQ(summary.exit_status, "exit status: 0");
    // Records what was passed to apt-get, not the longer list the script had requested.
    EXPECT_EQ(summary.elevation_packages, Argv{"libgomp1"});
    // The install starts again with the same request and attempt.
    EXPECT_TRUE(e.attempt_kept());
    // The request is not shortened to what was installed; the restarted run finds both names.
    EXPECT_EQ(e.install->lock()->pending_elevation_packages, (Argv{"libgomp1", "build-essential"}));
    const std::string log = e.phase_log();
    EXPECT_NE(log.find("[meta] Starting elevated apt install for: libgomp1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[apt-update-status] exit status: 0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[apt-install-stdout] Setting up libgomp1\n"), std::string::npos) << log;
  });
}

TEST(SystemPackages, RefusalsBeforeAnythingRuns) {
  struct Case {
    const char* name;
    Argv requested;
    Argv asked;
    bool apt_present;
    std::string error;
    bool recorded;  // the attempt was finished with the error and let go
  };
  // The bad names are also listed as requested, so they get past the first check and reach the one
  // on spelling. A name like "-o" would be read by apt-get as an option. One bad name refuses the
  // whole request, even after a good one such as "ok1".
  const Case cases[] = {
      {"not requested", {"libgomp1"}, {"libgomp1", "curl"}, true,
       "Package 'curl' was not requested by the install script", false},
      {"nothing requested at all", {}, {"curl"}, true, "Package 'curl' was not requested by the install script", false},
      {"a slash", {"bad/name", "-o"}, {"bad/name"}, true, "Invalid package name: bad/name", true},
      {"a leading dash", {"ok1", "-o"}, {"ok1", "-o"}, true, "Invalid package name: -o", true},
      {"a blank", {"a b"}, {"a b"}, true, "Invalid package name: a b", true},
      {"a leading dot", {".hidden"}, {".hidden"}, true, "Invalid package name: .hidden", true},
      {"empty name", {""}, {""}, true, "Invalid package name: ", true},
      {"no apt-get", {"libgomp1"}, {"libgomp1"}, false, std::string(kAptOnly), true},
  };
  zt::in_temp_home([&] {
    for (const auto& c : cases) {
      Elevation e(c.requested);
      // Has to come after the constructor, which creates the file.
      if (!c.apt_present) std::filesystem::remove(e.apt_get);
      auto done = e.request(c.asked);
      ASSERT_FALSE(done.ok()) << c.name;
      EXPECT_EQ(done.error(), c.error) << c.name;
      // A refusal comes before the first command, so not even apt-get update may have run.
      EXPECT_TRUE(e.runner->calls().empty()) << c.name;
      const auto summary = e.install_attempt();
      // Asking for a package the script never requested leaves the attempt as the fixture finished
      // it, so a proper request can still follow. The other refusals overwrite the error and let
      // the attempt go.
      EXPECT_EQ(summary.last_error, c.recorded ? c.error : "needs_elevation") << c.name;
      EXPECT_EQ(e.attempt_kept(), !c.recorded) << c.name;
    }
  });
}

TEST(SystemPackages, FailedUpdateStillInstallsAndFailedInstallsAreReported) {
  zt::in_temp_home([] {
    {
      Elevation e({"libgomp1"});
      // Has to exist before the request, since it collects the warning logged while the request
      // runs.
      zelvo::log::Capture logs;
      // A failed update is only a warning, because the install may still work with the package
      // lists already on disk.
      e.runner->push(zt::FakeElevatedRunner::exited(100, "", "Temporary failure resolving"));
      e.runner->push(zt::FakeElevatedRunner::exited(0));
      EXPECT_TRUE(e.request({"libgomp1"}).ok());
      EXPECT_EQ(e.runner->calls().size(), 2u);
      EXPECT_TRUE(logs.contains(log::Level::Warn,
                                "[install] apt-get update failed before elevated install; continuing with cached package "
                                "metadata: Temporary failure resolving"));
      EXPECT_NE(e.phase_log().find("[apt-update-warning] apt-get update failed; continuing with apt-get install\n"),
                std::string::npos);
    }
    {
      Elevation e({"libgomp1"});
      // Neither command starts this time. The update's failure goes to the phase log only, and the
      // error returned is the one from the install.
      e.runner->push(zt::FakeElevatedRunner::not_started("No such file or directory (os error 2)"));
      e.runner->push(zt::FakeElevatedRunner::not_started("Request dismissed"));
      auto done = e.request({"libgomp1"});
      ASSERT_FALSE(done.ok());
      EXPECT_EQ(done.error(), "Elevated install failed: Request dismissed");
      EXPECT_EQ(e.runner->calls().size(), 2u);
      EXPECT_NE(e.phase_log().find("[apt-update-error] apt-get update could not run; continuing with apt-get install: "
                                   "No such file or directory (os error 2)\n"),
                std::string::npos);
      EXPECT_EQ(e.install_attempt().exit_status, "exit status: 2");  // no new status: nothing ran
      EXPECT_FALSE(e.attempt_kept());
    }
    {
      Elevation e({"libgomp1"});
      e.runner->push(zt::FakeElevatedRunner::exited(0));
      // At 70,000 bytes this is over the cap of 65,536, so the last 4,464 are cut and the
      // truncation note is added.
      e.runner->push(zt::FakeElevatedRunner::exited(100, "", std::string(70'000, 'E')));
      auto done = e.request({"libgomp1"});
      ASSERT_FALSE(done.ok());
      EXPECT_TRUE(done.error().starts_with("Package installation failed: EEEE"));
      EXPECT_TRUE(done.error().ends_with(std::string(10, 'E') + "\n[elevated output truncated after 64KiB]"));
      // The cap applies to apt-get's output alone; the prefix and the note come on top of it.
      EXPECT_EQ(done.error().size(), std::string("Package installation failed: ").size() + 65'536 +
                                         kElevatedOutputTruncated.size());
      const auto summary = e.install_attempt();
      EXPECT_EQ(summary.exit_status, "exit status: 100");
      // The attempt stores the same capped text that the caller gets.
      EXPECT_EQ(summary.last_error, done.error());
    }
  });
}

TEST(SystemPackages, WithoutPkexecTheErrorNamesTheCommandToRunByHand) {
  zt::in_temp_home([] {
    zt::TempDir bin;
    const auto pkexec = bin / "pkexec";
    // Uses the real runner with a path in an empty temporary folder, so pkexec cannot be found and
    // nothing can be started.
    Elevation e({"python3-venv", "libgomp1"}, std::nullopt, std::make_shared<PkexecRunner>(pkexec));
    auto done = e.request({"python3-venv", "libgomp1"});
    ASSERT_FALSE(done.ok());
    // This apt-get is not the system's own, so the suggested command gives its full path. The
    // packages keep the order in which they were asked for.
    EXPECT_EQ(done.error(), "Elevated install failed: the administrator tool pkexec is not installed (" +
                                pkexec.string() + " does not exist). Install it, or run `sudo " + e.apt_get.string() +
                                " install -y python3-venv libgomp1` in a terminal yourself, then try again.");
    EXPECT_EQ(e.install_attempt().last_error, done.error());
  });
  // The system's apt-get goes by its name, and a word a shell would split is quoted.
  EXPECT_EQ(missing_pkexec_text("/nonexistent/pkexec", "/usr/bin/apt-get", {"install", "-y", "a b", "it's"}),
            "the administrator tool pkexec is not installed (/nonexistent/pkexec does not exist). Install it, or run "
            "`sudo apt-get install -y 'a b' 'it'\\''s'` in a terminal yourself, then try again.");
  // The shell stands in for an existing file: when the path exists there is nothing to explain, so
  // no text is returned.
  EXPECT_EQ(missing_pkexec_text("/bin/sh", "/usr/bin/apt-get", {"install"}), std::nullopt);
}

TEST(SystemPackages, RepairFlowRecordsAnElevationAttemptInTheGroup) {
  zt::in_temp_home([] {
    // The group name makes the fixture's own attempt the first child, with its "needs_elevation"
    // error. The request then adds a second child instead of rewriting that one.
    Elevation e({"libgomp1"}, "repair-1");
    e.runner->push(zt::FakeElevatedRunner::exited(0));
    e.runner->push(zt::FakeElevatedRunner::exited(1, "", "E: Unable to locate package libgomp1"));
    ASSERT_FALSE(e.request({"libgomp1"}).ok());
    const auto history = e.diagnostics->copy();
    // Asserted, not just expected, because the next line indexes into the list; the same goes for
    // the children.
    ASSERT_EQ(history.repair_groups.size(), 1u);
    const auto& group = history.repair_groups[0];
    ASSERT_EQ(group.children.size(), 2u);
    EXPECT_EQ(group.children[0].child_type, "install");
    EXPECT_EQ(group.children[0].last_error, "needs_elevation");
    EXPECT_EQ(group.children[1].child_type, "elevation");
    EXPECT_EQ(group.children[1].exit_status, "exit status: 1");
    EXPECT_EQ(group.children[1].last_error, "Package installation failed: E: Unable to locate package libgomp1");
    // A failed elevation ends the whole repair, and the group takes over the error of its last
    // child.
    EXPECT_EQ(group.final_status, "failed");
    EXPECT_EQ(group.last_error, group.children[1].last_error);
  });
}

TEST(SystemPackages, CancelRecordsTheRefusalOnce) {
  zt::in_temp_home([] {
    {
      Elevation e({"libgomp1"});
      cancel_pending_elevation(*e.install, *e.diagnostics);
      auto summary = e.install_attempt();
      // A refusal by the user is marked as an intentional stop, which sets it apart from a failed
      // install.
      EXPECT_TRUE(summary.intentional_stop);
      EXPECT_EQ(summary.last_error, "elevation_canceled");
      EXPECT_FALSE(e.attempt_kept());
      // Cancelling lets go of the attempt but leaves the list of requested packages alone.
      EXPECT_EQ(e.install->lock()->pending_elevation_packages, Argv{"libgomp1"});
      // A second cancel has nothing left to record.
      diagnostics::finish_attempt(*e.diagnostics, e.attempt, std::nullopt, false, "marker");
      // If this recorded the refusal again, it would overwrite "marker", which was put there to
      // show just that.
      cancel_pending_elevation(*e.install, *e.diagnostics);
      EXPECT_EQ(e.install_attempt().last_error, "marker");
    }
    {
      Elevation e({"libgomp1"}, "repair-2");
      cancel_pending_elevation(*e.install, *e.diagnostics);
      const auto history = e.diagnostics->copy();
      ASSERT_EQ(history.repair_groups.size(), 1u);
      EXPECT_EQ(history.repair_groups[0].final_status, "canceled");
      EXPECT_EQ(history.repair_groups[0].last_error, "elevation_canceled");
      // The refusal goes into the existing install child, whose "needs_elevation" it replaces, and
      // the group is closed as canceled.
      EXPECT_EQ(history.repair_groups[0].children[0].last_error, "elevation_canceled");
    }
    {
      Elevation e({"libgomp1"});
      // With the install state poisoned, cancelling must return without recording anything, so the
      // fixture's error is still there.
      e.install->poison_for_tests();
      cancel_pending_elevation(*e.install, *e.diagnostics);
      EXPECT_EQ(e.install_attempt().last_error, "needs_elevation");
    }
  });
}

TEST(SystemPackages, CappedOutputText) {
  const std::string two_byte = "\xc3\xa9";
  std::string at_limit(65'535, 'a');
  // Makes exactly 65,536 bytes, the largest text that is returned unchanged and without the note.
  at_limit += "b";
  std::string across(65'535, 'a');
  across += two_byte;  // the character spans bytes 65,536 and 65,537
  EXPECT_EQ(capped_output_text("plain"), "plain");
  // The invalid byte is replaced by U+FFFD, which takes three bytes in UTF-8.
  EXPECT_EQ(capped_output_text("bad \xff"), "bad \xef\xbf\xbd");
  EXPECT_EQ(capped_output_text(at_limit), at_limit);
  // Keeping 65,536 bytes would split the two-byte letter, so the cut moves back to 65,535 before
  // the note is added.
  EXPECT_EQ(capped_output_text(across), std::string(65'535, 'a') + std::string(kElevatedOutputTruncated));
}

namespace {
// Sends a command through the table the way the app does and returns the reply as one line: the
// JSON result, or the text after "error: ". It also checks that the reply came before the
// dispatcher returned, so each command called through it is tested for being synchronous.
std::string call(const framework::CommandTable& table, zt::FakeApp& app, const char* name, framework::Json payload) {
  const auto reply = zt::call_command(table, app, name, std::move(payload), zt::CommandEntry::Gate);
  EXPECT_TRUE(reply.during_dispatch) << "synchronous: replied before the dispatcher returned";
  return reply.line();
}
}  // namespace

TEST(SystemPackages, CommandsAreSynchronousAndReplyNull) {
  zt::in_temp_home([] {
    framework::CommandTable table;
    register_commands(table);
    // Stops the test if the command is not registered, since the next line dereferences the
    // result.
    ASSERT_NE(table.find("install_system_packages"), nullptr);
    EXPECT_EQ(table.find("install_system_packages")->mode, framework::CommandMode::Sync);
    ASSERT_NE(table.find("cancel_pending_elevation"), nullptr);
    EXPECT_EQ(table.find("cancel_pending_elevation")->mode, framework::CommandMode::Sync);

    Elevation e({"libgomp1"});
    zt::FakeApp app;
    // The commands take the install state and the diagnostics from the app, so both have to be
    // managed before the first call.
    app.state().manage(e.install);
    app.state().manage(e.diagnostics);
    EXPECT_EQ(call(table, app, "install_system_packages", {{"packages", {"libgomp1"}}}), "null");
    // No results were queued for this runner. It still answers both commands, and as successes,
    // since the exit status below is 0.
    EXPECT_EQ(e.runner->calls().size(), 2u);
    // The successful request kept the list of requested packages, so a later request is still
    // checked against it.
    EXPECT_EQ(call(table, app, "install_system_packages", {{"packages", {"curl"}}}),
              "error: Package 'curl' was not requested by the install script");
    // Without the packages argument the call fails while its arguments are read, and the error
    // names both the argument and the command.
    const std::string missing = call(table, app, "install_system_packages", framework::Json::object());
    EXPECT_TRUE(missing.starts_with("error: invalid args `packages` for command `install_system_packages`")) << missing;
    // The request was answered: a refusal after it records nothing.
    EXPECT_EQ(call(table, app, "cancel_pending_elevation", framework::Json::object()), "null");
    EXPECT_FALSE(e.install_attempt().intentional_stop);
    EXPECT_NE(e.install_attempt().last_error, "elevation_canceled");
    EXPECT_EQ(e.install_attempt().exit_status, "exit status: 0");

    // A new state and app, because the request above has already been answered and could not be
    // cancelled any more.
    Elevation refused({"libgomp1"});
    zt::FakeApp second;
    second.state().manage(refused.install);
    second.state().manage(refused.diagnostics);
    EXPECT_EQ(call(table, second, "cancel_pending_elevation", framework::Json::object()), "null");
    // Cancelling with nothing pending is not an error: the reply is null again and the first
    // refusal stays recorded.
    EXPECT_EQ(call(table, second, "cancel_pending_elevation", framework::Json::object()), "null");
    EXPECT_EQ(refused.install_attempt().last_error, "elevation_canceled");
  });
}
