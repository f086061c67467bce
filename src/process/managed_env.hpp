#pragma once
// What every child started from the managed backend install gets instead of
// a blind copy of the shell's environment and working directory.
//
// Two independent steps, applied by callers in this order: create the
// command (`build_managed_cli_command`), apply the managed context, add
// their own settings, apply the portable-bundle scrub, then remove or set
// their own remaining variables.
//
//   * Managed context: a usable working directory, relative path settings
//     pinned before the move, the variables that could point the child at
//     another backend home removed, the chosen quarno root named, and the
//     child marked as started by the shell (ZELVO_DESKTOP_MANAGED=1).
//   * Portable-bundle scrub: when the shell runs from the portable bundle
//     (APPIMAGE set), the bundle's library path, program path and toolkit
//     variables are taken away so that the child loads the host's libraries.

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "spawn/bundle_env.hpp"
#include "spawn/child.hpp"
#include "util/result.hpp"

namespace zelvo::process {

// Removed from every managed child. The backend launch passes all five; the
// update runner passes the first four (`kUpdateContextOverrides`), so the
// update command keeps QUARNO_LOCAL_REPO.
inline constexpr std::array<std::string_view, 5> kManagedContextOverrides = {
    "ZELVO_HOME", "ZELVO_QUARNO_HOME", "QUARNO_HOME", "ZELVO_PORTABLE", "QUARNO_LOCAL_REPO"};
inline constexpr std::span<const std::string_view> kUpdateContextOverrides{kManagedContextOverrides.data(), 4};

// Applies the managed context for a child that will run in `working_dir`.
// On failure (the message of the failed step) the command is unchanged.
Status apply_managed_cli_context_for(spawn::ChildCommand& command, const std::filesystem::path& working_dir,
                                       std::span<const std::string_view> override_names);

// The same with the working directory of `managed_cli_working_dir` and the
// five override names.
Status apply_managed_cli_context(spawn::ChildCommand& command);

// Why the managed context cannot be built; its display text is the message.
struct ManagedContextError {
  enum class Kind { WorkingDirectoryUnavailable, PathSettingUnresolvable };
  Kind kind;
  std::string message;

  // The reason the preflight reports: "working_directory_unavailable", or
  // "path_setting_unresolvable:<VAR>" with the variable that begins the message.
  std::string preflight_reason() const;
};

// None when the managed context can be built right now.
std::optional<ManagedContextError> managed_cli_context_error();

}  // namespace zelvo::process
