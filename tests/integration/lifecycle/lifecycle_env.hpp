#pragma once
// The shell's side of the backend lifecycle in a test: a home whose quarno
// root may hold a managed install of the fake tool, and a forked child in
// which a recording application with the shell's shared state runs the
// lifecycle and sign-in commands through the command table, the way the
// web interface calls them.
//
//   lc::LifecycleHome home;
//   home.install();
//   EXPECT_EQ(home.run([&](lc::Shell& shell) {
//     auto reply = shell.invoke("desktop_preflight");
//     ...
//   }), 0);
//
// Fakes that the shell launches inherit the control file and the record
// folder of the home, and end when the child that launched them is gone.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lifecycle/run_commands.hpp"
#include "desktop_auth/exchange.hpp"
#include "diagnostics/state.hpp"
#include "fake_app.hpp"
#include "framework/command.hpp"
#include "logging/log.hpp"
#include "process/backend_process.hpp"
#include "test_env.hpp"

namespace lc {

namespace fs = std::filesystem;
using nlohmann::json;

// A loopback port that was free a moment ago.
inline std::uint16_t free_port() { return zt::free_loopback_port(); }

// What one command replied.
struct Reply {
  bool ok = false;
  zelvo::framework::Json value;  // on success
  std::string error;             // on failure
};

struct Shell {
  Shell(zelvo::lifecycle::RunCommandSettings run_settings, zelvo::desktop_auth::DesktopAuthSettings auth_settings);
  ~Shell();

  zt::FakeApp app;
  zelvo::log::Capture capture;
  zelvo::process::BackendProcessHandle backend;
  std::shared_ptr<zelvo::process::ShutdownFlag> shutdown;
  zelvo::diagnostics::SnapshotHandle diagnostics;
  zelvo::framework::CommandTable table;
  // Every error text a command replied, for the secret-hygiene check.
  std::vector<std::string> errors;

  // Dispatches the command as the bridge does and waits for its one reply.
  Reply invoke(const std::string& command, zelvo::framework::Json payload = zelvo::framework::Json::object());

  // Whether a record at `level` equals `message`; how many do.
  bool logged(zelvo::log::Level level, std::string_view message) const { return capture.contains(level, message); }
  bool any_log_contains(std::string_view fragment) const { return capture.any_contains(fragment); }
  // The process id of the held spawned backend.
  std::optional<pid_t> spawned_pid();
};

class LifecycleHome {
 public:
  LifecycleHome();

  const fs::path& home() const { return home_.path(); }
  fs::path quarno_root() const;
  fs::path auth_dir() const { return quarno_root() / "auth"; }
  fs::path record_dir() const { return home_.path() / "fake-records"; }
  fs::path metadata_path() const { return quarno_root() / "run" / "desktop_backend.json"; }
  const std::string& root_id() const { return root_id_; }

  // Lays the fake tool out as the managed install (with this home's root id).
  void install() const;
  // The control document of fakes the shell launches.
  void set_control(const json& control) const;
  // fake-cli.conf of the managed tool.
  void set_cli_conf(const std::vector<std::string>& lines) const;
  // How many provisioning runs the managed tool recorded.
  std::size_t provisioning_calls() const;
  std::size_t cli_calls() const;
  // Events of every fake that recorded into the record folder.
  std::vector<std::string> fake_events() const;
  std::size_t count_fake_events(std::string_view line) const;
  // The text of every file under the quarno root's "logs" folder.
  std::string phase_logs() const;

  // Runs `body` in a forked child with this home as HOME (and a clean
  // environment for the backend); gives its exit status.
  int run(const std::function<void(Shell&)>& body, zelvo::lifecycle::RunCommandSettings run_settings = {},
          zelvo::desktop_auth::DesktopAuthSettings auth_settings = {}) const;
  // Sets the environment of `run` in the current process (for a child that
  // is already forked, such as a private network namespace).
  void enter() const;

 private:
  zt::TempDir home_;
  std::string root_id_;
};

// Settings whose probes ask only `ports` (ephemeral ports of the test)
// instead of the backend's real range.
zelvo::lifecycle::RunCommandSettings run_settings_on(std::vector<std::uint16_t> ports);
zelvo::desktop_auth::DesktopAuthSettings auth_settings_on(std::vector<std::uint16_t> ports);

// The texts of the diagnostics history a user could see (attempts aside).
std::string history_text(const zelvo::diagnostics::DiagnosticsHistory& history);

// Whether `token` occurs in `text` as a whole token (not inside a longer
// word or number).
bool contains_token(std::string_view text, std::string_view token);

// Whether the process is gone or only a zombie.
using zt::process_ended;

}  // namespace lc
