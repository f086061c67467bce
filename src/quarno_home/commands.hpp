#pragma once
// The install-location commands of the web interface. The location follows
// the choice file alone; the commands that would change it refuse.

#include "framework/command.hpp"

namespace zelvo::quarno_home {

inline constexpr const char* kChoosingOnlyOnWindows = "Choosing an install location is only available on Windows.";
inline constexpr const char* kOnlyMainWindow = "Native path commands are only available to the main window.";

// quarno_install_location (sync), reset_quarno_install_location (sync),
// choose_quarno_install_location (async).
void register_commands(framework::CommandTable& table);

framework::CommandResult quarno_install_location(framework::CommandContext& ctx);
framework::CommandResult reset_quarno_install_location(framework::CommandContext& ctx);
framework::CommandResult choose_quarno_install_location(framework::CommandContext& ctx);

}  // namespace zelvo::quarno_home
