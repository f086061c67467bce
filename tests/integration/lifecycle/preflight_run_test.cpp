// The desktop preflight command on ephemeral ports: the answer while the
// managed install is being changed, the shell's own backend while it
// starts and after it died, and an adopted backend that stops proving to
// be ours.

#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "desktop_backend_owner/metadata.hpp"
#include "fake_backend.hpp"
#include "install/install_process.hpp"
#include "lifecycle_env.hpp"
#include "update/update_process.hpp"
#include "util/clock.hpp"

using namespace zelvo;
using namespace std::chrono_literals;
namespace dbo = zelvo::desktop_backend_owner;
using nlohmann::json;
using log::Level;
namespace fs = std::filesystem;

namespace {

// Each test prepares a LifecycleHome, passes a lambda to home.run and checks inside it what
// desktop_preflight replies and what it leaves in the backend record and the diagnostics. The
// backend is either a FakeBackend started outside the shell or one the shell spawns through its
// start commands, and the ports given to run_settings_on are the ones those backends use. The
// tests set up one state, call the command and then compare the reply with the record, so the
// order of steps inside a lambda matters. The two helpers give the binary path expected in replies
// and the options that tie a fake backend to the test's home.
std::string bin_of(const lc::LifecycleHome& home) {
  return (home.quarno_root() / "zelvo_quarno" / "bin" / "zelvo").string();
}

// Without an owner token no environment is set, so the backend carries no claim of ownership. With
// a token, the token and the owner kind are set together, and the adoption test puts the same
// token into the ownership record so that the two can be matched.
zt::FakeBackendOptions fake_of(const lc::LifecycleHome& home, const json& control = json::object(),
                               const std::string& owner_token = "") {
  zt::FakeBackendOptions o;
  o.home = home.home();
  o.control = control;
  if (!owner_token.empty())
    o.env = {{"ZELVO_QUARNO_DESKTOP_OWNER_TOKEN", owner_token}, {"ZELVO_QUARNO_DESKTOP_OWNER_KIND", "tauri"}};
  return o;
}

}  // namespace

TEST(DesktopPreflight, WhileAnInstallRunsTheManagedAnswerWaits) {
  lc::LifecycleHome home;
  home.install();
  // Has to be written before the installer starts. The test relies on the install staying in
  // progress until stop_install ends it.
  zt::write_file(home.home() / "fake-install.scenario", "silent\n");
  const fs::path resources = home.home() / "resources";
  fs::create_directories(resources);
  fs::copy_file(fs::path(ZELVO_SOURCE_DIR) / "tests" / "fake_quarno" / "install.sh", resources / "install.sh");
  EXPECT_EQ(home.run(
                [&](lc::Shell& shell) {
                  // The install script was copied into this directory, so it must be set before
                  // the other thread starts the install.
                  shell.app.set_resource_dir(resources);
                  auto installer = std::make_shared<install::InstallProcess>();
                  // The same object is registered in the app state and passed to the installer
                  // thread. That is how a command can see an install which this test started
                  // without going through a command.
                  shell.app.state().manage(installer);
                  // std::launch::async forces a thread of its own, because the call blocks until
                  // the install ends. The future is declared after the installer and is therefore
                  // destroyed first. Its destructor waits for the thread, so the objects captured
                  // by reference outlive it, even when a failed ASSERT leaves the lambda early.
                  auto running = std::async(std::launch::async, [&] {
                    return install::run_install_with_event_mode(shell.app, *installer, *shell.diagnostics,
                                                                install::InstallEventMode::Install, std::nullopt, {});
                  });
                  // Without this wait the preflight could run before the install has begun and
                  // answer managed_ready, as it does at the end of this test.
                  ASSERT_TRUE(zt::eventually([&] { return install::is_install_running(*installer); }, 20000));

                  const auto reply = shell.invoke("desktop_preflight");
                  ASSERT_TRUE(reply.ok) << reply.error;
                  // Comparing the dumped text checks the order of the keys and the explicit null
                  // for the port as well as the values. The path is pasted in without JSON
                  // escaping, so it must not contain quotes or backslashes.
                  EXPECT_EQ(reply.value.dump(),
                            R"({"disposition":"managed_stale","reason":"managed_environment_updating","port":null,"can_auto_repair":false,"managed_bin":")" +
                                bin_of(home) + R"("})");
                  // The diagnostics keep their own summary of the last preflight. It has to agree
                  // with the reply the caller got.
                  const auto summary = shell.diagnostics->copy().preflight;
                  ASSERT_TRUE(summary);
                  EXPECT_EQ(summary->reason, std::optional<std::string>("managed_environment_updating"));
                  EXPECT_FALSE(summary->can_auto_repair);

                  // The stop request and the end of the installer thread are separate events.
                  // Waiting for the future makes sure that the next preflight no longer meets a
                  // running install.
                  ASSERT_TRUE(install::stop_install(*installer).ok());
                  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
                  // Nothing but the installer has changed since the first call, so this shows that
                  // the waiting answer came from the running install and not from a damaged one.
                  EXPECT_EQ(shell.invoke("desktop_preflight").value["disposition"], "managed_ready");
                },
                lc::run_settings_on({lc::free_port()})),
            0);
}

TEST(DesktopPreflight, ARunningBackendKeepsItsAnswerWhileARepairRuns) {
  lc::LifecycleHome home;
  home.install();
  zt::FakeBackend terminal(fake_of(home));  // a backend of this install started from a terminal
  EXPECT_EQ(home.run(
                [&](lc::Shell& shell) {
                  auto updater = std::make_shared<update::UpdateProcess>();
                  shell.app.state().manage(updater);
                  // Kept in a variable until the lambda ends, so that the repair is still open
                  // when the preflight runs. If no repair could be begun, the answer below would
                  // prove nothing, hence the ASSERT.
                  auto repair = update::RepairInFlight::try_begin(updater);
                  ASSERT_TRUE(repair);

                  const auto reply = shell.invoke("desktop_preflight");
                  ASSERT_TRUE(reply.ok) << reply.error;
                  // A change to the managed install matters only for an answer that would use that
                  // install. Here a usable backend is already listening, so the reason stays null
                  // and the reply names the backend's port instead of
                  // managed_environment_updating.
                  EXPECT_EQ(reply.value.dump(), R"({"disposition":"attached_ready","reason":null,"port":)" +
                                                    std::to_string(terminal.port()) +
                                                    R"(,"can_auto_repair":false,"managed_bin":")" + bin_of(home) +
                                                    R"("})");
                  // Attaching also leaves a backend session in the diagnostics, although the shell
                  // did not start this process.
                  const auto current = shell.diagnostics->copy().backend;
                  ASSERT_TRUE(current);
                  EXPECT_EQ(current->backend_kind, "attached_external");
                  EXPECT_EQ(current->reported_port, std::optional<std::uint16_t>(terminal.port()));
                },
                lc::run_settings_on({terminal.port()})),
            0);
}

TEST(DesktopPreflight, TheShellsOwnBackendBeforeItListensIsStartingAndCannotSignIn) {
  lc::LifecycleHome home;
  home.install();
  // The delay opens a window of 20 seconds in which the process lives but does not listen yet. The
  // checks below have to finish within it, and the control must be set before the start command.
  home.set_control({{"start_delay_s", 20}});
  const std::uint16_t port = lc::free_port();
  EXPECT_EQ(home.run(
                [&](lc::Shell& shell) {
                  auto start = shell.invoke("start_managed_server", {{"port", port}});
                  ASSERT_TRUE(start.ok) << start.error;
                  // The start command replies with null and does not wait for the backend to
                  // listen. That is what lets the preflight run in the gap.
                  EXPECT_TRUE(start.value.is_null());

                  const auto reply = shell.invoke("desktop_preflight");
                  ASSERT_TRUE(reply.ok) << reply.error;
                  // The port is null even though the start command was given one, because the
                  // backend has not come up on it yet. The reason is what tells this case from a
                  // conflict with a foreign backend.
                  EXPECT_EQ(reply.value.dump(),
                            R"({"disposition":"external_conflict","reason":"desktop_owned_backend_starting","port":null,"can_auto_repair":false,"managed_bin":")" +
                                bin_of(home) + R"("})");

                  // Drops the lines logged so far, so that the probe check below judges the
                  // sign-in alone and not the preflight before it.
                  shell.capture.clear();
                  const auto auth = shell.invoke("desktop_auth");
                  ASSERT_FALSE(auth.ok);
                  EXPECT_EQ(auth.error, "Backend is not ready");
                  EXPECT_FALSE(shell.any_log_contains("Desktop preflight: health probe on port"))
                      << "no discovery while the shell's own backend starts";
                  // The sign-in gives up before it gets as far as creating a secret.
                  EXPECT_EQ(home.provisioning_calls(), 0u);
                },
                lc::run_settings_on({port})),
            0);
}

TEST(DesktopPreflight, ASpawnedBackendThatDiedIsForgottenWithWhatItLeftInItsGroup) {
  lc::LifecycleHome home;
  home.install();
  // The leader crashes while a grandchild keeps its output open, so only the
  // preflight can notice.
  home.set_control({{"grandchildren", 1}, {"grandchild_keeps_stdout", true}, {"exit_after_s", 1}});
  const std::uint16_t port = lc::free_port();
  EXPECT_EQ(home.run(
                [&](lc::Shell& shell) {
                  auto start = shell.invoke("start_server", {{"port", port}});
                  ASSERT_TRUE(start.ok) << start.error;
                  // A missing pid becomes 0 and fails the next check. Neither 0 nor 1 can be the
                  // pid of a backend spawned here, and passing them on would test the wrong
                  // process.
                  const pid_t leader = shell.spawned_pid().value_or(0);
                  ASSERT_GT(leader, 1);
                  ASSERT_TRUE(zt::eventually([&] { return lc::process_ended(leader); }, 20000));
                  pid_t grandchild = 0;
                  // Takes the pid from a line such as "grandchild 4711": the prefix with its blank
                  // is 11 characters long, so substr(11) gives "4711". If there were several such
                  // lines, the last would win.
                  for (const auto& line : home.fake_events())
                    if (line.rfind("grandchild ", 0) == 0) grandchild = std::stoi(line.substr(11));
                  ASSERT_GT(grandchild, 1);
                  // The grandchild must still be alive here. Otherwise the check at the end would
                  // pass even if the preflight had cleaned up nothing.
                  ASSERT_FALSE(lc::process_ended(grandchild));

                  const auto reply = shell.invoke("desktop_preflight");
                  ASSERT_TRUE(reply.ok) << reply.error;
                  EXPECT_EQ(reply.value["disposition"], "managed_ready");
                  // The warning carries the exit status as well, so the log tells a crashed child
                  // from one that runs but no longer verifies.
                  EXPECT_TRUE(shell.logged(Level::Warn,
                                           "Clearing spawned backend state after state owner probe no longer verifies; "
                                           "the child had exited: exit status: 1"));
                  // The ownership record on disk goes together with the record in memory, so that
                  // a later preflight does not go looking for the dead backend.
                  EXPECT_FALSE(std::filesystem::exists(home.metadata_path()));
                  EXPECT_FALSE(shell.backend->lock()->handle);
                  EXPECT_FALSE(shell.backend->lock()->watchdog_generation);
                  // Polled, because the processes of the group may take a moment to end after the
                  // reply has come back. The leader was already seen to have ended before the
                  // preflight.
                  EXPECT_TRUE(zt::eventually([&] { return lc::process_ended(grandchild); }, 10000))
                      << "nothing of the dead backend's group is left running";
                  EXPECT_TRUE(lc::process_ended(leader));
                },
                lc::run_settings_on({port})),
            0);
}

TEST(DesktopPreflight, AnAdoptedBackendThatStopsProvingItIsOursIsForgotten) {
  lc::LifecycleHome home;
  home.install();
  // One token goes both into the backend's environment and into the record on disk. With two
  // different tokens the first preflight could not recognise the backend as owned.
  const std::string token = dbo::new_owner_token();
  zt::write_file(home.auth_dir() / ".desktop_secret", "adoption-check-secret\n");
  zt::FakeBackend earlier(fake_of(home, json::object(), token));
  // The ownership record an earlier, exited shell left for it.
  auto metadata = dbo::build_metadata(token, home.root_id(), earlier.port(), 4, static_cast<std::uint32_t>(earlier.pid()),
                                      static_cast<std::uint32_t>(zt::dead_pid()), util::unix_ms());
  metadata.port = earlier.port();
  // Written before home.run, so that the shell's first preflight already finds it. It holds the
  // fake's real pid and port next to the pid of a process that is dead.
  ASSERT_TRUE((dbo::BackendOwnerState{home.metadata_path(), metadata}.write().ok()));

  EXPECT_EQ(home.run(
                [&](lc::Shell& shell) {
                  // The flag is set beforehand on purpose. Finding it unset after the preflight
                  // proves that the adoption cleared it, which an untouched flag could not show.
                  shell.shutdown->swap(true);
                  auto first = shell.invoke("desktop_preflight");
                  ASSERT_TRUE(first.ok) << first.error;
                  EXPECT_EQ(first.value["disposition"], "owned_ready");
                  EXPECT_EQ(first.value["port"], earlier.port());
                  EXPECT_FALSE(shell.shutdown->is_set()) << "the adopted backend's watchdog runs";
                  // The generation ties the watchdog and the diagnostics to this one adoption. It
                  // is kept here to show below that a second preflight begins no new one.
                  const auto generation = shell.backend->lock()->generation;
                  EXPECT_EQ(shell.backend->lock()->watchdog_generation, std::optional<std::uint64_t>(generation));
                  const auto session = shell.diagnostics->copy().backend;
                  ASSERT_TRUE(session);
                  EXPECT_EQ(session->backend_kind, "adopted");
                  EXPECT_EQ(session->generation, std::optional<std::uint64_t>(generation));
                  // rfind with position 0 serves as a test for the beginning of the text. A
                  // missing id becomes an empty string and fails it.
                  EXPECT_EQ(session->session_id.value_or("").rfind("adopted-backend-", 0), 0u);

                  auto second = shell.invoke("desktop_preflight");
                  ASSERT_TRUE(second.ok) << second.error;
                  // Asking again must not disturb a backend that still verifies: the reply, the
                  // generation and the session id all stay as they were.
                  EXPECT_EQ(second.value, first.value);
                  EXPECT_EQ(shell.backend->lock()->generation, generation) << "the same adoption, no new one";
                  EXPECT_EQ(shell.diagnostics->copy().backend->session_id, session->session_id);
                  auto leases = shell.invoke("native_path_leases_usable");
                  ASSERT_TRUE(leases.ok);
                  EXPECT_EQ(leases.value, false) << "an earlier run's backend holds that run's lease key";

                  // It now answers for another owner.
                  earlier.set_control({{"liveness", {{"token_sha256", std::string(64, '0')}}},
                                       {"health_unauth", {{"token_sha256", std::string(64, '0')}}}});
                  // Process and port are the same as before, and only the proof of ownership has
                  // changed. So it takes more than a living process to stay adopted.
                  auto third = shell.invoke("desktop_preflight");
                  ASSERT_TRUE(third.ok) << third.error;
                  EXPECT_TRUE(shell.logged(Level::Warn,
                                           "Clearing adopted backend state after state owner probe no longer verifies"));
                  EXPECT_FALSE(shell.backend->lock()->handle);
                  EXPECT_FALSE(shell.backend->lock()->watchdog_generation);
                  // The same call that drops the handle goes on to look at the port again. It
                  // finds a backend that answers but cannot be claimed, and therefore reports a
                  // conflict with that port.
                  EXPECT_EQ(third.value["disposition"], "external_conflict");
                  EXPECT_EQ(third.value["reason"], "desktop_owned_backend_active");
                  EXPECT_EQ(third.value["port"], earlier.port());
                },
                lc::run_settings_on({earlier.port()})),
            0);
  // Counted after home.run has returned, so it covers the end of the shell as well as the
  // preflight that dropped the backend.
  EXPECT_EQ(earlier.count_events("shutdown"), 0u) << "forgetting a backend never stops it";
}
