#pragma once
#include "framework/command.hpp"

namespace zelvo::startup {

// The shell's command table: every module registers the commands whose
// bodies it owns. Fixed once built.
framework::CommandTable build_command_table();

}  // namespace zelvo::startup
