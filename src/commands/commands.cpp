#include "commands/commands.hpp"

#include "commands/install_status.hpp"
#include "commands/run_commands.hpp"

namespace zelvo::commands {

void register_commands(framework::CommandTable& table) {
  // Each area of the lifecycle commands adds its registration call here.
  register_install_status_commands(table);
  register_run_commands(table);
}

}  // namespace zelvo::commands
