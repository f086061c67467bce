#include "commands/commands.hpp"

namespace zelvo::commands {

void register_commands(framework::CommandTable& table) {
  // Each area of the lifecycle commands adds its registration call here.
  (void)table;
}

}  // namespace zelvo::commands
