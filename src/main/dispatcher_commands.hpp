#pragma once
#include "framework/command.hpp"

namespace zelvo::startup {

// The commands whose bodies the dispatcher itself holds.
void register_dispatcher_commands(framework::CommandTable& table);

}  // namespace zelvo::startup
