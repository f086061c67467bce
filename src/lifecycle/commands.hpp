#pragma once
#include "framework/command.hpp"

namespace zelvo::lifecycle {

// Registers every backend lifecycle command whose body exists.
void register_commands(framework::CommandTable& table);

}  // namespace zelvo::lifecycle
