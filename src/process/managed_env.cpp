/*
 * Turns a plain child command into a managed one and reports beforehand whether that would
 * succeed. Both paths use managed_cli_working_dir and pins_for_move, so the check fails for the
 * same reasons as the real step.
 */
#include "process/managed_env.hpp"

#include <cstdlib>

#include "process/managed_cli.hpp"
#include "process/path_pins.hpp"
#include "quarno_home/quarno_home.hpp"
#include "util/paths.hpp"

namespace zelvo::process {

namespace fs = std::filesystem;

Status apply_managed_cli_context_for(spawn::ChildCommand& command, const fs::path& working_dir,
                                       std::span<const std::string_view> override_names) {
  const MoveAnswer answer = ZTRY(pins_for_move(working_dir, override_names));
  // KeepDirectory leaves the child in the shell's directory, where relative values still resolve,
  // so no pin is set.
  if (answer.kind == MoveAnswer::Kind::Pins) {
    for (const auto& pin : answer.pins) command.set_env(pin.name, pin.value);
    if (needs_explicit_cwd(working_dir)) command.current_dir(working_dir);
  }
  for (const auto name : override_names) command.remove_env(std::string(name));
  // Must follow the removals: ZELVO_QUARNO_HOME is among the overrides and would be erased again.
  if (auto chosen = quarno_home::chosen_root()) command.set_env("ZELVO_QUARNO_HOME", chosen->native());
  command.set_env("ZELVO_DESKTOP_MANAGED", "1");
  return ok();
}

Status apply_managed_cli_context(spawn::ChildCommand& command) {
  const fs::path working_dir = ZTRY(managed_cli_working_dir());
  return apply_managed_cli_context_for(command, working_dir, kManagedContextOverrides);
}

std::string ManagedContextError::preflight_reason() const {
  if (kind == Kind::WorkingDirectoryUnavailable) return "working_directory_unavailable";
  // "HF_HOME does not expand to one folder" gives "path_setting_unresolvable:HF_HOME"; a message
  // without a space is used whole.
  return "path_setting_unresolvable:" + message.substr(0, message.find(' '));
}

std::optional<ManagedContextError> managed_cli_context_error() {
  auto working_dir = managed_cli_working_dir();
  if (!working_dir) return ManagedContextError{ManagedContextError::Kind::WorkingDirectoryUnavailable, working_dir.error()};
  auto pins = pins_for_move(*working_dir, kManagedContextOverrides);
  if (!pins) return ManagedContextError{ManagedContextError::Kind::PathSettingUnresolvable, pins.error()};
  return std::nullopt;
}

}  // namespace zelvo::process
