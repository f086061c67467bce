#pragma once
// Login autostart: a desktop entry in the user's autostart folder that runs
// the shell hidden at login. The shell writes the entry, respects an entry
// the user switched off in the desktop's settings, hardens it (a quoted
// program and a "TryExec=" line), records the user's choice in
// "launch-at-login-v1" and answers get/set_launch_at_login.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app_handle.hpp"
#include "framework/command.hpp"
#include "util/result.hpp"

namespace zelvo::startup {

inline constexpr const char* kLaunchAtLoginFile = "launch-at-login-v1";

// Where the entry of `package_name` lives and what it runs.
struct AutostartEntry {
  std::optional<std::filesystem::path> path;  // none: the home is unknown
  std::string package_name;
  std::string executable;
};

// ~/.config/autostart/<package>.desktop; the configuration-folder variables
// do not move it.
std::optional<std::filesystem::path> linux_autostart_entry_path(std::string_view package_name);

// The running shell's entry: the portable bundle ($APPIMAGE) when set, else
// the executable itself.
AutostartEntry shell_autostart_entry(std::string_view package_name);

// The entry as first written: eight lines, no newline after the last.
std::string autostart_entry_text(std::string_view package_name, std::string_view executable);

// A program path as a TryExec value: the desktop-entry string escaping of
// the bare path. Desktops hide or skip an entry whose TryExec program is
// gone, so an entry outlives no removed program.
std::string try_exec_value(std::string_view program);

// The shell's handler entry for its URL schemes ("x-scheme-handler/..."),
// hidden from menus, running `program` with the link. The program is quoted
// as an Exec value ("%" doubled; quoted and escaped when it holds a space or
// a shell character).
std::string deep_link_handler_entry_text(std::string_view product_name, std::string_view program,
                                         const std::vector<std::string>& schemes);

// The hardened text, or none when the text is already hardened or has no
// "Exec=" line.
std::optional<std::string> hardened_entry_text(std::string_view text);

bool linux_autostart_disabled(const AutostartEntry& entry);
Result<bool> autostart_enabled(const AutostartEntry& entry);
Status enable_autostart_entry(const AutostartEntry& entry);
Status disable_autostart_entry(const AutostartEntry& entry);
void harden_autostart_entry(const AutostartEntry& entry);

// Records the choice in "launch-at-login-v1"; failures are warnings.
void store_launch_at_login_preference(framework::AppHandle& app, bool enabled);

Result<bool> set_launch_at_login(framework::AppHandle& app, const AutostartEntry& entry, bool enabled);

// Start-up: an entry that exists and is not switched off is rewritten and
// hardened again; "true" is recorded when nothing is.
void reconcile_autostart(framework::AppHandle& app, const AutostartEntry& entry);

// get_launch_at_login, set_launch_at_login.
void register_autostart_commands(framework::CommandTable& table);

}  // namespace zelvo::startup
