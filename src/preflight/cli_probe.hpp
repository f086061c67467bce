#pragma once
// Running the managed backend's command-line tool to learn whether it works:
// the help probe ("zelvo -h": does the tool start at all in the managed
// environment) and the capability probe ("zelvo quarno desktop-capabilities
// --json": the desktop capability document it prints). Each run is a
// short-lived child with a time limit, started under the runtime launch lock
// so that no probe starts while a backend update or the start-up clean-up
// rewrites the managed environment; the lock is held only for the instant of
// the start.
//
// The tool takes seconds to start and the web interface asks for a preflight
// as soon as it loads, so the setup hook starts both probes in the background
// right after start-up (`start_launch_cli_probe`). Their results wait in the
// process-wide one-shot slot `LAUNCH_CLI_PROBE`, which the first managed
// install probe takes and reuses while they are fresh.
//
// The probe functions block the calling thread until the child has ended or
// was killed and reaped: call them from a task of the shared runtime (or
// another worker thread), never from the GTK main thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "preflight/capability.hpp"
#include "preflight/fingerprint.hpp"
#include "spawn/child.hpp"
#include "util/clock.hpp"
#include "util/poison.hpp"
#include "util/result.hpp"

namespace zelvo::preflight::managed {

// Every limit of the managed probes in one place. The defaults are the
// product's values; tests pass shortened ones and their own clock.
struct ManagedProbeSettings {
  // A run of the tool that has not exited by then is killed and reaped.
  std::chrono::milliseconds cli_probe_limit{10'000};
  // Launch-time results are reused up to this age (inclusive).
  std::chrono::milliseconds launch_reuse_window{30'000};
  // The monotonic clock of the launch-time stamp and of the reuse age (and
  // only of those two readings).
  std::function<util::MonoClock::time_point()> now = [] { return util::MonoClock::now(); };
};

inline const std::vector<std::string> kHelpProbeArgs = {"-h"};
inline const std::vector<std::string> kCapabilityProbeArgs = {"quarno", "desktop-capabilities", "--json"};

// The tool was not started: the managed context is unusable (its error
// text) or the runtime launch lock is busy ("managed_environment_busy").
struct ProbeRefused {
  std::string text;
  bool operator==(const ProbeRefused&) const = default;
};
// The capability probe ran but gave no readable document.
struct NoDocument {
  bool operator==(const NoDocument&) const = default;
};

// A refusal, or whether the tool exited with status 0 within the limit.
using HelpProbeResult = std::variant<ProbeRefused, bool>;
using CapabilityProbeResult = std::variant<ProbeRefused, DesktopCapability, NoDocument>;

// Runs the tool with `args` (stdout and stderr to the null device) and waits
// at most the limit.
HelpProbeResult run_cli_probe(const std::filesystem::path& bin, const std::vector<std::string>& args,
                              const ManagedProbeSettings& settings = {});

// Runs the capability query and reads its document once it has exited.
CapabilityProbeResult probe_cli_capability(const std::filesystem::path& bin, const ManagedProbeSettings& settings = {});

// The managed context, the portable-bundle scrub and the quarno home a child
// of the tool gets: no inherited ZELVO_QUARNO_HOME / QUARNO_HOME, and the
// user's chosen quarno root when there is one. Fails with the context's
// error text; the command must then not be started.
Status prepare_managed_cli_child(spawn::ChildCommand& command);

// Starts the command while holding the runtime launch lock and releases the
// lock right after the start. Fails with the lock's text (the busy text
// while another party holds it) or the start error. Starts from this
// process are serialised first, so that two probes starting at the same
// moment never take each other for a busy environment.
Result<spawn::Child> spawn_under_runtime_launch_lock(const spawn::ChildCommand& command);

// `["-h"]`: the argument list in the quoted form the log lines use.
std::string debug_args(const std::vector<std::string>& args);

// ------------------------------------------------------------ launch time

struct LaunchCapabilityProbe {
  // The install's fingerprint taken before the probe.
  ManagedBinFingerprint fingerprint;
  // Delivers the capability probe's result; broken when the task ended
  // without sending.
  std::future<CapabilityProbeResult> result;
};

struct LaunchCliProbe {
  // Present only when a capability probe was started at launch.
  std::optional<LaunchCapabilityProbe> capability;
  std::filesystem::path bin;
  // Taken right after the probe tasks were started; the reuse window counts
  // from here.
  util::MonoClock::time_point started;
  // The task whose output is the help probe's result.
  std::shared_future<HelpProbeResult> help;
};

// The receiving end of the launch-time channel. An empty message means the
// launch-time probe found no tool or no usable context; a broken promise
// means its thread ended without sending.
using LaunchCliProbeReceiver = std::future<std::optional<LaunchCliProbe>>;

// LAUNCH_CLI_PROBE: empty until the setup hook fills it, emptied by the
// first managed install probe that takes it, never refilled after that.
util::PoisonMutex<std::optional<LaunchCliProbeReceiver>>& launch_cli_probe_slot();

// Called once by the setup hook on the event-loop thread: fills the slot
// and starts the detached thread "launch-cli-probe", which only looks at
// the install and hands the probes to the shared runtime.
void start_launch_cli_probe();
void start_launch_cli_probe(ManagedProbeSettings settings);

}  // namespace zelvo::preflight::managed
