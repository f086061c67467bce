#pragma once
// Long file-path support of the operating system. Linux has no such limit
// to switch off, so the status is always "unsupported" and the switch always
// "failed"; the commands exist so the web interface can call them anywhere.

#include <string_view>

namespace zelvo::framework {
class CommandTable;
}

namespace zelvo::long_paths {

enum class EnableLongPathsOutcome { Enabled, Declined, Failed };

// "enabled", "declined", "failed".
std::string_view to_string(EnableLongPathsOutcome outcome);

// The platform's switch; on Linux there is nothing to switch.
EnableLongPathsOutcome enable_long_paths();

// `windows_long_paths_status` (sync) and `enable_windows_long_paths` (async).
void register_commands(framework::CommandTable& table);

}  // namespace zelvo::long_paths
