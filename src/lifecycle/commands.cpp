#include "lifecycle/commands.hpp"

#include "lifecycle/folder_commands.hpp"
#include "lifecycle/install_update.hpp"
#include "lifecycle/managed_repair.hpp"
#include "lifecycle/install_status.hpp"
#include "lifecycle/run_commands.hpp"

namespace zelvo::lifecycle {

void register_commands(framework::CommandTable& table) {
  // Each area of the lifecycle commands adds its registration call here.
  register_install_update_commands(table);
  register_managed_repair_commands(table);
  register_folder_commands(table);
  register_install_status_commands(table);
  register_run_commands(table);
}

}  // namespace zelvo::lifecycle
