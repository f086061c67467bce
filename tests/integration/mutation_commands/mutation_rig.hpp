#pragma once
// A temporary world for the install, update, repair and folder commands:
// T/home as HOME, the fake install script as the bundled "install.sh", the
// fake quarno tool for managed installs, and a rig that registers the shared
// state and the command table on a recording application and calls the
// commands the way the web interface does.
//
//   zt::MutationWorld world;
//   EXPECT_EQ(world.run([&] {
//     zt::MutationRig rig(world);
//     auto reply = rig.call("start_install", {{"chatOnly", true}});
//   }), 0);
//
// Everything that starts the shared runtime runs inside `world.run`'s
// forked child, never in the test process itself.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lifecycle/install_update.hpp"
#include "fake_app.hpp"
#include "install/install_process.hpp"
#include "framework/command.hpp"
#include "logging/log.hpp"
#include "managed_install.hpp"
#include "process/backend_process.hpp"
#include "test_env.hpp"

namespace zt {

// One run of the fake install script as it recorded itself.
struct InstallRun {
  std::string argv;
  std::map<std::string, std::string> env;
  // The variable's value, or "<unset>".
  std::string var(const std::string& name) const;
};

// The root id of every managed install the world makes.
inline constexpr const char* kWorldRootId = "4d1f0000c0ffee00000000000000000000000000000000000000000000000001";

class MutationWorld {
 public:
  MutationWorld();

  const std::filesystem::path& root() const { return tmp_.path(); }
  std::filesystem::path home() const { return tmp_ / "home"; }
  std::filesystem::path resources() const { return tmp_ / "resources"; }
  // The default quarno root.
  std::filesystem::path quarno() const { return home() / ".zelvo-ai" / "quarno"; }
  // Where fake backends read their control document and leave their records.
  std::filesystem::path record_dir() const { return tmp_ / "fake-records"; }

  // The install script's scenario (see tests/fake_quarno/install.sh).
  void scenario(const std::string& name) const;
  std::vector<InstallRun> install_runs() const;

  // A managed install in the default root whose tool is the fake quarno tool.
  ManagedInstall make_managed_install() const;
  // Replaces the fake tool's fake-cli.conf.
  void conf(const std::vector<std::string>& lines) const;
  // How many times the fake tool ran "quarno update".
  std::size_t update_calls() const;

  // Runs `body` in a forked child with HOME=home, the working directory T,
  // no ZELVO_*, QUARNO_*, _ZELVO_*, APPIMAGE, APPDIR, PYTHONHOME or
  // PYTHONPATH, FAKE_CLI naming the fake tool for installs the script
  // creates, and the fake backend's control and record folder; gives its
  // exit status (0: no failed assertion).
  int run(const std::function<void()>& body) const;

 private:
  TempDir tmp_;
};

// Settings for the rig: the guard probes no port unless a test names some,
// and the readiness check gives the fake tool room on a busy machine.
zelvo::lifecycle::MutationCommandSettings quiet_settings();

// How long the guard waits for a fake backend's answers: they come within
// this however busy the machine is, while a request cut off by the
// product's 2 s would make a running backend look absent.
inline constexpr std::chrono::seconds kGuardAnswerLimit{30};

// Group stops of a few hundred milliseconds instead of seconds.
zelvo::process::SupervisionTimings quick_timings();

// Scripted answers, plus what changes while a question is open (as the
// user's other work could change meanwhile).
class RigDialogs : public FakeDialogService {
 public:
  using Hook = std::function<void(const zelvo::framework::MessageDialog&)>;
  bool ask(const zelvo::framework::MessageDialog& dialog) override;
  void while_open(Hook hook);

 private:
  std::mutex hook_mutex_;
  Hook while_open_;
};

class RigApp : public FakeApp {
 public:
  RigDialogs& dialogs() override { return dialogs_; }

 private:
  RigDialogs dialogs_;
};

class MutationRig {
 public:
  explicit MutationRig(const MutationWorld& world,
                       zelvo::lifecycle::MutationCommandSettings settings = quiet_settings(),
                       zelvo::install::InstallSettings install_settings = {},
                       zelvo::process::SupervisionTimings timings = quick_timings());
  // Stops a backend the test left running and, when one was started, quiets
  // the supervision for good: start at most one backend per forked child.
  ~MutationRig();

  // Calls `command` as the page does and waits for its one reply.
  zelvo::Result<zelvo::framework::Json> call(const std::string& command,
                                              zelvo::framework::Json payload = zelvo::framework::Json::object(),
                                              const std::string& webview_label = "main",
                                              std::chrono::seconds limit = std::chrono::seconds(120));

  // The text payloads of the events named `name`, in order.
  std::vector<std::string> texts(std::string_view name) const;
  // Whether a captured log record holds `fragment`.
  bool logged(std::string_view fragment) const;

  // Starts the managed backend (the fake tool's server) on `port` and waits
  // for "server-port".
  void start_own_backend(std::uint16_t port);
  // The process id of the held spawned backend, if any.
  std::optional<pid_t> own_backend_pid();

  RigApp app;
  zelvo::lifecycle::ChangeStates states;
  zelvo::framework::CommandTable table;
  zelvo::log::Capture capture;

 private:
  bool started_backend_ = false;
};

// Fails the test unless the forked body passed (its own failures are
// printed by the child).
void expect_passed(int child_status);

// A loopback port that was free a moment ago (outside the backend range).
inline std::uint16_t free_port() { return zt::free_loopback_port(); }

}  // namespace zt
