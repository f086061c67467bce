#include "commands/commands.hpp"

#include "commands/folder_commands.hpp"
#include "commands/install_update.hpp"
#include "commands/managed_repair.hpp"
#include "commands/install_status.hpp"
#include "commands/run_commands.hpp"

namespace zelvo::commands {

void register_commands(framework::CommandTable& table) {
  // Each area of the lifecycle commands adds its registration call here.
  register_install_update_commands(table);
  register_managed_repair_commands(table);
  register_folder_commands(table);
  register_install_status_commands(table);
  register_run_commands(table);
}

}  // namespace zelvo::commands
