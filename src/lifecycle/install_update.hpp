#pragma once
// The commands that change the managed install: run the install script
// (start_install), run the backend's own update command
// (start_backend_update), and ask the user first when an update would cut
// short a training run or downloads (confirm_backend_update). The web
// interface asks for the confirmation before it starts an update.
//
// They decide whether the work may start and make room for it; the work
// itself belongs to the install and update runners, which emit the progress
// events. The long work runs on a task thread of its own while the
// command's task waits, so an install or update keeps its call open for its
// whole run and the GTK main thread never waits for it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lifecycle/external_conflict.hpp"
#include "diagnostics/state.hpp"
#include "framework/app_handle.hpp"
#include "framework/command.hpp"
#include "install/install_process.hpp"
#include "preflight/cli_probe.hpp"
#include "process/backend_process.hpp"
#include "update/update_process.hpp"
#include "util/result.hpp"

namespace zelvo::lifecycle {

inline constexpr const char* kBackendStillRunningForInstall =
    "The Yarv Bot backend is still running. Stop it before starting installation.";
inline constexpr const char* kCannotInstallDuringRepair = "Cannot install while a repair is in progress.";
inline constexpr const char* kCannotUpdateDuringInstall = "Cannot update while installation is in progress.";
inline constexpr const char* kCannotUpdateDuringRepair = "Cannot update while a repair is in progress.";

// The two questions of confirm_backend_update.
framework::MessageDialog training_update_dialog();
framework::MessageDialog downloads_update_dialog();

using InstallRunner =
    std::function<Status(framework::AppHandle&, install::InstallProcess&, diagnostics::DiagnosticsSnapshot&,
                         install::InstallEventMode, const std::optional<std::string>&, install::InstallOptions)>;
using UpdateRunner = std::function<Status(framework::AppHandle&, update::UpdateProcess&,
                                          diagnostics::DiagnosticsSnapshot&, const std::optional<std::string>&)>;

// What the install, update and repair commands use besides the shared
// state; the defaults are the product's. The commands read a registered
// `MutationCommandSettings` state object when there is one (tests register
// their own: a port list of their own for the guard, or a runner that
// gives an outcome a real run cannot give on demand), else these defaults.
struct MutationCommandSettings {
  ExternalConflictSettings guard{};
  // The readiness check after a repair.
  preflight::managed::ManagedProbeSettings readiness{};
  InstallRunner run_install = install::run_install_with_event_mode;
  UpdateRunner run_update = update::run_update;
};

// The shared state the commands work on.
struct ChangeStates {
  std::shared_ptr<install::InstallProcess> install;
  std::shared_ptr<update::UpdateProcess> update;
  process::BackendProcessHandle backend;
  std::shared_ptr<process::ShutdownFlag> shutdown_flag;
  diagnostics::SnapshotHandle diagnostics;

  // The registered objects; a missing one is a programming error.
  static ChangeStates of(framework::AppHandle& app);
};

// The registered settings, else the defaults.
MutationCommandSettings mutation_settings_of(framework::AppHandle& app);

// Whether the install script runs: a script whose leader has exited while
// its group still writes to the output counts as running. A poisoned lock
// counts as not running.
bool installer_present(install::InstallProcess& install);
// Whether the update command runs, counted the same way.
bool update_child_present(update::UpdateProcess& update);

struct InstallRequest {
  bool skip_long_paths = false;  // payload key skipLongPaths
  bool chat_only = false;        // payload key chatOnly: install without torch
};

// Blocks for the whole install run. Refuses while the shell holds a
// backend, while a repair runs, or while another backend of this install
// holds a port; otherwise the install runner's result, unchanged.
Status start_install(framework::AppHandle& app, const ChangeStates& states, InstallRequest request,
                     const MutationCommandSettings& settings = {});

// Blocks for the whole update run. Refuses while an install, a repair or
// another update runs; stops the shell's own backend (after making sure no
// other backend of this install would be left running) and does not start
// it again; otherwise the update runner's result, unchanged.
Status start_backend_update(framework::AppHandle& app, const ChangeStates& states,
                            const MutationCommandSettings& settings = {});

// Asks the user, while a training run or downloads are in progress, whether
// to update anyway; true when nothing needs asking or every question was
// accepted. Never fails: a failed question is a no.
bool confirm_backend_update(framework::AppHandle& app);

// start_install, start_backend_update and confirm_backend_update (all async).
void register_install_update_commands(framework::CommandTable& table);

}  // namespace zelvo::lifecycle
