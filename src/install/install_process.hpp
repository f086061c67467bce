#pragma once
// The install runner: creates or repairs the managed backend by running the
// bundled "install.sh" as a supervised process group, turns its output into
// progress events and diagnostics, keeps a heartbeat and a twelve-hour
// limit, explains a failure in words a user can act on, and hands a request
// for system packages to the elevated package installation.
//
// `InstallProcess`, shared state for the whole run: the running script and
// its pending elevation request. It is shared because the quit flow, the
// preflight, the install-location commands and the system-package commands
// must all see the one install that may be changing the managed backend.
//
// Locking: the record's lock is held only for short steps (storing the
// attempt, the spawn step, one poll, the stop's take-out, queries, the
// readers' update of the package list); no sleep, wait or signal happens
// under it.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/state.hpp"
#include "framework/app_handle.hpp"
#include "install/elevated_runner.hpp"
#include "install/watchdog.hpp"
#include "spawn/child.hpp"
#include "util/poison.hpp"
#include "util/result.hpp"

namespace zelvo::install {

inline constexpr std::string_view kInstallTarget = "zelvo_desktop::install";

inline constexpr const char* kInstallAlreadyRunning = "Installation is already running.";
inline constexpr const char* kInstallStopped = "Installation stopped.";
inline constexpr const char* kNeedsElevation = "NEEDS_ELEVATION";
inline constexpr const char* kInstallScriptName = "install.sh";
inline constexpr const char* kAptGetPath = "/usr/bin/apt-get";

// Time limits and the privileged tools; tests shorten or replace them.
struct InstallSettings {
  // The wait loop's pass and the group stop's poll interval.
  std::chrono::milliseconds poll_interval{100};
  // Polls after SIGTERM before the group is killed.
  int stop_polls = 50;
  std::chrono::seconds heartbeat_after = kHeartbeatAfter;
  std::chrono::seconds time_limit = kInstallTimeLimit;
  std::filesystem::path apt_get = kAptGetPath;
  // Null: pkexec.
  std::shared_ptr<ElevatedRunner> elevated_runner;
};

struct InstallRecord {
  // The running script, the leader of its own process group.
  std::optional<spawn::Child> child;
  // The script's leader once it has exited, kept unreaped while its group
  // may still hold the output pipes open, so that a stop can still reach
  // what it left running.
  std::optional<spawn::Child> exited_leader;
  bool stop_requested = false;
  // What the running or last script asked to have installed as administrator.
  std::vector<std::string> pending_elevation_packages;
  // The run in progress, or the run that ended asking for elevation.
  std::optional<diagnostics::AttemptLog> current_attempt;
  // The last run ended asking for system packages and the user has not
  // answered yet: only then may a refusal mark its attempt as cancelled.
  bool awaiting_elevation = false;
};

class InstallProcess {
 public:
  using Guard = util::PoisonMutex<InstallRecord>::Guard;

  explicit InstallProcess(InstallSettings settings = {});

  // Takes the record's lock; `poisoned()` on the guard tells whether a
  // holder failed while holding it.
  Guard lock() { return record_.lock(); }
  const InstallSettings& settings() const { return settings_; }
  ElevatedRunner& elevated_runner() { return *settings_.elevated_runner; }
  void poison_for_tests() { record_.poison_for_tests(); }

 private:
  InstallSettings settings_;
  util::PoisonMutex<InstallRecord> record_;
};

enum class InstallEventMode { Install, Repair };

// Given to the script as environment variables.
struct InstallOptions {
  bool torch_upgrade = false;    // ZELVO_TORCH_UPGRADE=1 when set
  bool skip_long_paths = false;  // ZELVO_SKIP_LONG_PATHS=1 when set
  bool no_torch = false;         // ZELVO_NO_TORCH=1 or 0, always
};

// Runs the install script to its end (up to twelve hours): call it on a
// blocking worker thread. Success when the script exited with 0; otherwise
// "NEEDS_ELEVATION", "Installation stopped." or the failure text (also
// emitted as "install-failed" in install mode).
Status run_install_with_event_mode(framework::AppHandle& app, InstallProcess& install,
                                   diagnostics::DiagnosticsSnapshot& diagnostics, InstallEventMode mode,
                                   const std::optional<std::string>& repair_group_id, InstallOptions options);

// Stops the running script's process group: SIGTERM, up to 50 polls 100 ms
// apart, then SIGKILL; reaps the leader. Callable from any thread at any
// time; always succeeds. With no script running it only marks the install
// as stopped (the next spawn clears the mark).
Status stop_install(InstallProcess& install);

// Whether a script runs; false when the lock is poisoned.
bool is_install_running(InstallProcess& install);

// Forgets the current attempt; does nothing when the lock is poisoned.
void clear_current_attempt(InstallProcess& install);

// Event names of the modes.
std::string_view progress_event(InstallEventMode mode);
std::string_view needs_elevation_event(InstallEventMode mode);

void emit_mode_progress(framework::AppHandle& app, InstallEventMode mode, std::string_view text);
void emit_complete(framework::AppHandle& app);
void emit_failed(framework::AppHandle& app, std::string_view message, bool disk_full);

// ["a", "b"]: the names quoted and escaped, for log lines.
std::string debug_list(const std::vector<std::string>& names);

}  // namespace zelvo::install
