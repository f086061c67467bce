/*
 * The check finds the tool, prepares a command with its output discarded, starts it under the
 * runtime launch lock and waits up to the limit. Every step that cannot go on returns false, so
 * only an exit with success gives true. The registered command runs the same check with default
 * settings.
 */
#include "lifecycle/install_status.hpp"

#include <signal.h>

#include "logging/log.hpp"
#include "preflight/cli_probe.hpp"
#include "preflight/types.hpp"
#include "process/managed_cli.hpp"

namespace zelvo::lifecycle {

namespace {

constexpr std::string_view kCommandsTarget = "zelvo_desktop::commands";

// "10s" for whole seconds, "1500ms" otherwise.
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

}  // namespace

bool check_install_status(const InstallStatusSettings& settings) {
  const auto bin = process::find_zelvo_binary();
  if (!bin) return false;
  const std::string shown = preflight::debug_quoted(bin->native());

  auto command = process::build_managed_cli_command(*bin, preflight::managed::kHelpProbeArgs);
  command.stdout_to(spawn::Stdio::Null).stderr_to(spawn::Stdio::Null);
  // This has to come before the spawn, since it settles the working directory the child starts in.
  if (Status prepared = preflight::managed::prepare_managed_cli_child(command); !prepared) {
    log::warn(kCommandsTarget, "Install check: no usable working directory: {}", prepared.error());
    return false;
  }

  auto spawned = preflight::managed::spawn_under_runtime_launch_lock(command);
  if (!spawned) {
    log::warn(kCommandsTarget, "Install check: failed to spawn {}: {}", shown, spawned.error());
    return false;
  }
  spawn::Child child = std::move(*spawned);

  // Two layers come back: an error means the wait itself failed, while an empty value means the
  // tool was still running at the limit.
  auto waited = child.wait_timeout(settings.limit);
  if (!waited) {
    log::warn(kCommandsTarget, "Install check: wait failed: {}", waited.error());
    // The child may still run: it must not outlive the check.
    (void)child.kill(SIGKILL);
    (void)child.wait();
    return false;
  }
  // Kill comes before wait: waiting first would block for as long as the tool runs, and without
  // the wait the killed child would remain a zombie.
  if (!*waited) {
    log::warn(kCommandsTarget, "Install check: `zelvo -h` timed out after {}", limit_text(settings.limit));
    (void)child.kill(SIGKILL);
    (void)child.wait();
    return false;
  }
  if ((*waited)->success()) return true;
  log::warn(kCommandsTarget, "Install check: `zelvo -h` exited with {}", (*waited)->text());
  return false;
}

void register_install_status_commands(framework::CommandTable& table) {
  table.add("check_install_status", framework::CommandMode::Async,
            [](framework::CommandContext&) -> framework::CommandResult {
              return framework::Json(check_install_status());
            });
}

}  // namespace zelvo::lifecycle
