/*
 * Answers two commands about long file paths on a platform where the switch cannot be made. The
 * status command replies with a fixed text in Sync mode, while the enabling command runs
 * enable_long_paths as a runtime task and sends its outcome back as text through to_string.
 */
#include "long_paths/long_paths.hpp"

#include "framework/command.hpp"
#include "framework/runtime.hpp"
#include "logging/log.hpp"

namespace zelvo::long_paths {

std::string_view to_string(EnableLongPathsOutcome outcome) {
  switch (outcome) {
    case EnableLongPathsOutcome::Enabled: return "enabled";
    case EnableLongPathsOutcome::Declined: return "declined";
    case EnableLongPathsOutcome::Failed: return "failed";
  }
  return "failed";
}

EnableLongPathsOutcome enable_long_paths() { return EnableLongPathsOutcome::Failed; }

void register_commands(framework::CommandTable& table) {
  table.add("windows_long_paths_status", framework::CommandMode::Sync,
            [](framework::CommandContext&) -> framework::CommandResult { return std::string("unsupported"); });
  table.add("enable_windows_long_paths", framework::CommandMode::Async,
            [](framework::CommandContext&) -> framework::CommandResult {
              auto outcome = EnableLongPathsOutcome::Failed;
              try {
                // The get() blocks until the task has finished and rethrows what the task threw.
                // Because outcome starts as Failed and is assigned only on a normal return, both
                // catch branches answer "failed".
                outcome = framework::Runtime::instance().spawn_with_result(enable_long_paths).get();
              } catch (const std::exception& e) {
                // A switch that ends abnormally is a switch that did not happen.
                log::warn("zelvo_desktop::long_paths", "Long-path switch task failed: {}", e.what());
              } catch (...) {
                log::warn("zelvo_desktop::long_paths", "Long-path switch task failed");
              }
              return std::string(to_string(outcome));
            });
}

}  // namespace zelvo::long_paths
