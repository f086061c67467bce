#pragma once
// The sign-in commands of the web interface: `desktop_auth` (the exchange,
// with every failure recorded in diagnostics), and `desktop_mark_signed_out`
// / `desktop_clear_signed_out`, which set and remove the signed-out marker.
// While the marker exists the shell hands out no tokens: `desktop_auth`
// answers {"signed_out":true} without contacting any backend.

#include <filesystem>

#include "desktop_auth/exchange.hpp"
#include "framework/command.hpp"

namespace zelvo::desktop_auth {

inline constexpr const char* kSignOutRecordFailed = "Could not record the desktop sign-out: {}";
// The stage under which a failed sign-in is recorded.
inline constexpr const char* kAuthFailureStage = "desktop_auth";

// The exchange; a failure text is recorded in diagnostics (cut to 4096
// bytes, with the held backend's reported port) and returned uncut. The
// log download calls this too, for a bearer token.
Result<DesktopAuthResponse> desktop_auth(process::BackendProcess& backend, diagnostics::DiagnosticsSnapshot& diagnostics,
                                         const DesktopAuthSettings& settings = {});

// Records a failed sign-in in diagnostics: stage "desktop_auth", the held
// backend's reported port (none when the record's lock is poisoned), and the
// text cut to 4096 bytes at a character boundary plus " [truncated]".
void record_desktop_auth_failure(process::BackendProcess& backend, diagnostics::DiagnosticsSnapshot& diagnostics,
                                 std::string_view message);

// On: the marker's folders created as needed and the marker holding "1".
// Off: the marker removed; a missing marker is fine.
Status set_signed_out(const std::filesystem::path& path, bool on);

// set_signed_out on the current user's marker while holding DESKTOP_AUTH_LOCK.
Status change_signed_out(bool on);

// desktop_auth, desktop_mark_signed_out, desktop_clear_signed_out. The
// commands read a registered `DesktopAuthSettings` state object when there
// is one, else the product's limits.
void register_commands(framework::CommandTable& table);

}  // namespace zelvo::desktop_auth
