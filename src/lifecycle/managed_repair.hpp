#pragma once
// The managed repair: brings a broken or stale managed install back to a
// state the desktop can use (the managed install probe reports it ready).
// It tries the backend's own update command first and falls back to the
// install script over the install; with `forceInstaller` it goes straight
// to the install script. The whole repair is one repair group in
// diagnostics, with the update and installer runs as its child attempts
// and one outcome; a repair that stopped for the user to grant elevation
// continues the same group when it is started again.
//
// Events: "repair-progress" (this command's texts and the runners' lines),
// "repair-complete", "repair-failed" with the error text, and
// "repair-needs-elevation" from the install runner.

#include <filesystem>
#include <optional>

#include "lifecycle/install_update.hpp"
#include "framework/command.hpp"

namespace zelvo::lifecycle {

inline constexpr const char* kCannotRepairDuringInstall = "Cannot repair while installation is in progress.";
inline constexpr const char* kRepairAlreadyRunning = "An update or repair is already running.";
inline constexpr const char* kRepairNotDesktopReady = "Repair finished, but Yarv Bot install is still not desktop-ready.";

inline constexpr const char* kRepairUpdating = "Updating existing Yarv Bot install...";
inline constexpr const char* kRepairRunningInstaller = "Running bundled installer...";
inline constexpr const char* kRepairUpdateFailed = "Update failed. Running bundled installer...";
inline constexpr const char* kRepairUpdateNotReady =
    "Update finished, but Yarv Bot is still not ready. Running bundled installer...";

// Whether the installer fallback installs without torch, as the install in
// `tree` (the "zelvo_quarno" folder of the quarno root) was made: the
// manifest's boolean "no_torch" when it has one, else whether the marker
// file ".zelvo-no-torch" is a regular file.
bool install_tree_without_torch(const std::filesystem::path& tree);
// The same for the current user's managed install; false without a home folder.
bool managed_install_without_torch();

// Whether the managed install probe, run anew, reports the install ready.
bool managed_install_ready_after_repair(const preflight::managed::ManagedProbeSettings& settings = {});

// Blocks for the whole repair. Success once the install is desktop-ready;
// otherwise the error text ("NEEDS_ELEVATION" when the installer waits for
// system packages).
Status start_managed_repair(framework::AppHandle& app, const ChangeStates& states, bool force_installer,
                            const MutationCommandSettings& settings = {});

// start_managed_repair (async).
void register_managed_repair_commands(framework::CommandTable& table);

}  // namespace zelvo::lifecycle
