#pragma once
// Installing the operating-system packages the install script asked for.
//
// The script names them with "[TAURI:NEED_SUDO] " and exits with code 2;
// the web interface asks the user, then calls `install_system_packages`
// with the names it was shown. Only names the script requested, each of
// the plain package-name form, reach apt-get, and only as separate
// arguments of an elevated run (never through a shell).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/state.hpp"
#include "framework/command.hpp"
#include "install/install_process.hpp"
#include "util/result.hpp"

namespace zelvo::install {

inline constexpr std::size_t kElevatedOutputMax = 65'536;
inline constexpr std::string_view kElevatedOutputTruncated = "\n[elevated output truncated after 64KiB]";
inline constexpr std::string_view kAptOnly =
    "Automatic system package installation is supported on apt-based Linux distributions (Ubuntu/Debian) only. "
    "Install the missing dependencies with your package manager and retry.";

// Installs `packages` with apt-get as administrator (apt-get update first,
// whose failure does not stop the install). Blocks until both runs ended.
Status install_system_packages(InstallProcess& install, diagnostics::DiagnosticsSnapshot& diagnostics,
                               const std::vector<std::string>& packages);

// Records that the user declined the elevation the script asked for: only
// while the last run ended asking for it and nothing has answered it yet
// (no script running, no install of the packages begun). Always succeeds;
// any other call, a second one included, records nothing.
void cancel_pending_elevation(InstallProcess& install, diagnostics::DiagnosticsSnapshot& diagnostics);

// Whether the whole name has the package-name form
// ^[a-zA-Z0-9][a-zA-Z0-9.+\-]*$.
bool is_valid_package_name(std::string_view name);

// The bytes decoded (invalid sequences replaced), cut to 64 KiB at a
// character boundary with a note appended when longer.
std::string capped_output_text(std::string_view bytes);

// Finishes the attempt (and its repair group as "failed") with the error.
void finish_elevation_failure(diagnostics::DiagnosticsSnapshot& diagnostics,
                              const std::optional<diagnostics::AttemptLog>& attempt,
                              const std::optional<std::string>& exit_status, const std::string& error);

// Registers `install_system_packages` and `cancel_pending_elevation`, both
// synchronous.
void register_commands(framework::CommandTable& table);

}  // namespace zelvo::install
