#pragma once
// The two one-shot command-line modes, checked before anything else starts.

#include <sys/types.h>

#include <array>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "desktop_updater/debian_update.hpp"

namespace zelvo::startup {

enum class OneShotMode { None, WebkitProbe, DebianHelper };

// `args` are the program's own arguments (the program path excluded).
OneShotMode one_shot_mode(const std::vector<std::string>& args);

// Prints "webkit=X.Y.Z\n" and returns 0 when one of the tray libraries
// (util::kTrayIndicatorLibraries for the shell itself) loads; returns 3 and
// prints nothing otherwise.
int run_webkit_probe(std::span<const char* const> tray_libraries,
                     const std::function<std::array<unsigned, 3>()>& webkit_version, std::FILE* out);

// Runs the elevated Debian install helper; returns the exit status (0 or 1,
// with the message on `err_out`). The installer's key, tools and folder are
// the product's unless a test gives its own.
int run_debian_helper(const std::vector<std::string>& args, uid_t effective_uid, int package_fd, std::FILE* err_out,
                      const debian_update::InstallerSettings& installer = {});

}  // namespace zelvo::startup
