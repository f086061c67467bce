// check_install_status: whether the managed tool starts, with the reason of
// a false answer in the log.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "lifecycle/commands.hpp"
#include "lifecycle/install_status.hpp"
#include "fake_app.hpp"
#include "probe_env.hpp"
#include "process/managed_cli.hpp"

namespace mp {
namespace {

using zelvo::lifecycle::check_install_status;
using zelvo::lifecycle::InstallStatusSettings;
using zelvo::log::Capture;
using zelvo::log::Level;

// Puts the managed tool into different states, calls check_install_status, and compares the answer
// with the warnings logged under this target. The fake tool's call log shows separately whether it
// really ran. The tests work in a probe home set up inside in_child, and the log capture starts
// only after that setup, so it holds just what the check itself wrote.
constexpr const char* kTarget = "zelvo_desktop::commands";

std::vector<std::string> warnings(const Capture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records())
    if (r.target == kTarget) {
      // Records from other targets are skipped, but one from this target at another level fails
      // the test.
      EXPECT_EQ(r.level, Level::Warn) << r.message;
      out.push_back(r.message);
    }
  return out;
}

TEST(CheckInstallStatus, AnswersWhetherTheToolStartsAndLogsWhyNot) {
  struct Case {
    const char* name;
    std::function<void(const ProbeHome&)> arrange;
    bool answer;
    std::function<std::string(const ProbeHome&)> warning;  // empty: none
    // Counts calls logged by the fake tool, so it is false for the signal case, where a plain
    // script has taken the tool's place and logs nothing.
    bool tool_runs;
  };
  auto none = [](const ProbeHome&) { return std::string(); };
  const std::vector<Case> cases = {
      {"the tool starts", [](const ProbeHome&) {}, true, none, true},
      {"the tool exits with 1", [](const ProbeHome& h) { zt::write_fake_cli_conf(h.q, {"HELP_EXIT=1"}); }, false,
       [](const ProbeHome&) { return std::string("Install check: `zelvo -h` exited with exit status: 1"); }, true},
      {"the tool is killed by a signal",
       [](const ProbeHome& h) {
         // The script sends SIGTERM to itself, so it ends by a signal and has no exit code to
         // report.
         zt::write_file(h.install.bin, "#!/bin/sh\nkill -TERM $$\n");
       },
       false, [](const ProbeHome&) { return std::string("Install check: `zelvo -h` exited with signal: 15 (SIGTERM)"); },
       false},
      {"an install holds the runtime lock", [](const ProbeHome&) {}, false,
       [](const ProbeHome& h) {
         return "Install check: failed to spawn \"" + h.install.bin.string() + "\": " + zelvo::process::kRuntimeLockBusy;
       },
       false},
      {"the managed context cannot be built",
       [](const ProbeHome& h) { make_path_setting_unresolvable(h.t); },
       false,
       [](const ProbeHome&) {
         return std::string(
             "Install check: no usable working directory: HF_HOME is relative and the directory it was written "
             "against is gone");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zt::TempDir t;
    in_child([&] {
      const auto h = enter_probe_home(t.path());
      c.arrange(h);
      std::optional<ExternalLockHolder> holder;
      // The lock has to be held while the check runs, and anything local to arrange would be gone
      // by then. The case is picked by its name, so a changed name must be changed here too.
      if (std::string(c.name) == "an install holds the runtime lock") holder.emplace(h.q / ".quarno-runtime.lock");
      Capture logs;
      EXPECT_EQ(check_install_status(), c.answer);
      const std::string expected = c.warning(h);
      // The whole list is compared, so a second warning fails as well as a missing one.
      EXPECT_EQ(warnings(logs), expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{expected});
      EXPECT_EQ(zt::fake_cli_calls(h.q).size(), c.tool_runs ? 1u : 0u);
    });
  }
}

TEST(CheckInstallStatus, WithoutAnInstallIsFalseAtOnceAndSilent) {
  zt::TempDir t;
  in_child([&] {
    enter_probe_home(t.path(), /*with_install=*/false);
    Capture logs;
    EXPECT_FALSE(check_install_status());
    // Stricter than warnings(): no record from any target or level is allowed.
    EXPECT_TRUE(logs.records().empty());
  });
}

TEST(CheckInstallStatus, AHangingToolIsKilledAtTheLimit) {
  zt::TempDir t;
  in_child([&] {
    const auto h = enter_probe_home(t.path());
    zt::write_fake_cli_conf(h.q, {"HELP_SLEEP=30"});
    Capture logs;
    const auto start = std::chrono::steady_clock::now();
    // The limit of 1 s lies far below the tool's 30 s sleep, and the 15 s bound leaves room for a
    // slow machine.
    EXPECT_FALSE(check_install_status(InstallStatusSettings{std::chrono::seconds(1)}));
    // Wrong would be waiting for the tool's 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(warnings(logs), std::vector<std::string>{"Install check: `zelvo -h` timed out after 1s"});
    EXPECT_TRUE(children_of_this_process().empty());
  });
}

TEST(CheckInstallStatus, IsAnAsyncCommandReplyingABoolean) {
  zt::TempDir t;
  in_child([&] {
    enter_probe_home(t.path());
    zelvo::framework::CommandTable table;
    zelvo::lifecycle::register_commands(table);
    const auto* def = table.find("check_install_status");
    // Stops here when the command is not registered, since the lines below dereference def.
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->mode, zelvo::framework::CommandMode::Async);
    zt::FakeApp app;
    zelvo::framework::Invocation invocation;
    invocation.command = "check_install_status";
    zelvo::framework::CommandContext ctx(app, invocation);
    const auto reply = def->body(ctx);
    ASSERT_TRUE(reply.ok());
    // The probe home has a working install, so the reply is the bare JSON value true, not an
    // object around it.
    EXPECT_EQ(reply->json(), zelvo::framework::Json(true));
  });
}

}  // namespace
}  // namespace mp
