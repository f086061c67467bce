// A process standing in for the shell (fake application, real install
// record, real termination signals) with the fake install script running
// and ignoring SIGTERM. The test sends the signals from outside.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "install_world.hpp"
#include "main/logging_setup.hpp"
#include "main/termination_signals.hpp"

using namespace zelvo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct ShellProcess {
  pid_t pid = -1;
  pid_t install_group = 0;
  std::filesystem::path log;

  ~ShellProcess() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (install_group > 0) ::kill(-install_group, SIGKILL);
  }

  // The exit status, or -1 when it did not end within `limit`.
  int wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (Clock::now() < deadline) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  bool log_has(const std::string& text, int timeout_ms = 15000) const {
    return zt::eventually([&] { return zt::read_file(log).find(text) != std::string::npos; }, timeout_ms);
  }
};

// Starts the stand-in with the slow install running; returns once the
// install's process group runs and the signal handling is in place.
void start_shell(const zt::InstallWorld& world, int stop_polls, ShellProcess& shell) {
  world.scenario("trap-term");
  shell.log = world.quarno() / "tauri.log";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  std::fflush(nullptr);
  shell.pid = ::fork();
  ASSERT_GE(shell.pid, 0);
  if (shell.pid == 0) {
    ::close(ready[0]);
    ::setenv("HOME", world.home().c_str(), 1);
    if (::chdir(world.root().c_str()) != 0) _exit(90);
    startup::setup_logging();
    install::InstallSettings settings;
    settings.stop_polls = stop_polls;
    auto* h = new zt::InstallHarness(world, settings);  // lives until the process ends
    std::thread([h] { (void)h->run(); }).detach();
    if (!zt::eventually([&] { return install::is_install_running(*h->install) && !world.records().empty(); }, 30000))
      _exit(91);
    // The trap is in place once the script's sleep runs.
    std::this_thread::sleep_for(500ms);
    if (!startup::setup_unix_termination_signals(h->app).ok()) _exit(92);
    (void)!::write(ready[1], "r", 1);
    // The event loop: ends when the application is asked to exit.
    while (!h->app.exit_code()) std::this_thread::sleep_for(10ms);
    std::fflush(nullptr);
    _exit(*h->app.exit_code());
  }
  ::close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60000), 1) << "the stand-in never got ready";
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the stand-in ended during start-up";
  ::close(ready[0]);
  shell.install_group = world.records().at(0).pgid;
}

}  // namespace

TEST(AppTermination, SigtermStopsTheSlowInstallAndExitsWith143) {
  zt::InstallWorld world;
  ShellProcess shell;
  start_shell(world, /*stop_polls=*/10, shell);
  if (HasFatalFailure()) return;

  ASSERT_EQ(::kill(shell.pid, SIGTERM), 0);
  EXPECT_EQ(shell.wait_exit(60s), 143);
  EXPECT_TRUE(shell.log_has("Received Unix termination signal SIGTERM (15)"));
  // Stopped in order: its group is gone, not left behind.
  EXPECT_TRUE(zt::group_gone(shell.install_group)) << "the install's process group outlived the shell";
}

TEST(AppTermination, SecondSigintWhileTheInstallIsSlowToStopExitsAt130AtOnce) {
  zt::InstallWorld world;
  ShellProcess shell;
  // The script ignores SIGTERM: its stop would wait a minute before SIGKILL.
  start_shell(world, /*stop_polls=*/600, shell);
  if (HasFatalFailure()) return;

  ASSERT_EQ(::kill(shell.pid, SIGINT), 0);
  ASSERT_TRUE(shell.log_has("Received Unix termination signal SIGINT (2)"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(shell.wait_exit(0ms), -1) << "the first signal did not wait for the stop";

  const auto second = Clock::now();
  ASSERT_EQ(::kill(shell.pid, SIGINT), 0);
  EXPECT_EQ(shell.wait_exit(30s), 130);
  EXPECT_LT(Clock::now() - second, 10s);
  EXPECT_TRUE(shell.log_has("Received SIGINT (2) while cleaning up, exiting immediately"));
}
