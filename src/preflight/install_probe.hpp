#pragma once
// The managed install probe: is there a managed tool under the quarno root,
// can it run in the managed environment, and does it support the desktop
// contract? The preflight, the sign-in's port discovery and the check after
// a repair all ask this one question.
//
// The tool takes seconds to start, so the probe avoids running it where it
// can: a capability cached under the install's fingerprint stands in for the
// capability query, and the first probe after start reuses the launch-time
// probe's results when they are fresh and belong to the same install.
//
// Blocking: call from a task of the shared runtime, never from the GTK main
// thread. Several probes may run at once.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "preflight/capability.hpp"
#include "preflight/cli_probe.hpp"
#include "preflight/fingerprint.hpp"
#include "preflight/types.hpp"
#include "process/managed_env.hpp"

namespace zelvo::preflight::managed {

using preflight::is_context_reason;

// Missing, Ready, Stale or Unavailable; never fails. Uses the current
// user's home folder and the process environment.
ManagedProbe probe_managed_install(const ManagedProbeSettings& settings = {});

// The probe of a found tool: Ready or Stale.
ManagedProbe probe_managed_bin(const std::filesystem::path& bin, const ManagedProbeSettings& settings = {});

// What the first probe after start takes over from the launch-time probe.
struct LaunchReuse {
  // The launch-time "-h" passed for this tool and is fresh.
  bool help_passed = false;
  // The launch-time capability document, when it belongs to `fingerprint`.
  std::optional<DesktopCapability> document;
};

// Takes LAUNCH_CLI_PROBE's receiver (only the first call finds one) and
// waits for what it delivers.
LaunchReuse take_launch_cli_probe(const std::filesystem::path& bin,
                                  const std::optional<ManagedBinFingerprint>& fingerprint,
                                  const ManagedProbeSettings& settings = {});

// "working_directory_unavailable", or "path_setting_unresolvable" followed
// by ":" and the variable that begins the message when that first word is
// made of A-Z, 0-9 and "_".
std::string context_reason(const process::ManagedContextError& error);

// None when the managed context is usable now, else its context reason.
std::optional<std::string> working_directory_reason();

// The reason for a probe that was not run: the busy reason as it is, else
// the current context reason ("working_directory_unavailable" when the
// context has become usable again).
std::string unasked_reason(std::string_view refusal);

}  // namespace zelvo::preflight::managed
