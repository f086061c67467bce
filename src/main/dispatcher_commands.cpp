#include "main/dispatcher_commands.hpp"

namespace zelvo::startup {

void register_dispatcher_commands(framework::CommandTable& table) {
  // The page sends it after each show of the window. An unsupervised process
  // has nobody to tell that the window is on screen: the reply is null, and
  // the command cannot fail.
  table.add("renderer_ready", framework::CommandMode::Sync,
            [](framework::CommandContext&) -> framework::CommandResult { return framework::Json(nullptr); });
}

}  // namespace zelvo::startup
