#pragma once
// Termination signals end the shell without asking: the main window hides,
// every supervised child stops once (the shared clean-up of the quit flow),
// and the process exits with 128 plus the signal number. A second signal
// while that clean-up runs ends the process at once.
//
// Delivery: the handlers of SIGHUP, SIGINT, SIGQUIT and SIGTERM only write
// the signal's number to a close-on-exec pipe; the thread
// "desktop-termination-signal" reads it and does all the work, in order of
// arrival. (GTK, WebKit and D-Bus threads exist before the handlers, so a
// signal mask cannot steer the signals to one thread.)
//
// The termination-requested flag is shared with the GPU supervisor's request
// to exit: whichever comes first owns the shutdown.

#include <atomic>
#include <chrono>
#include <optional>
#include <string_view>

#include "framework/app_handle.hpp"
#include "util/result.hpp"

namespace zelvo::startup {

struct TerminationSettings {
  // How long the shutdown waits for the application's own exit once it was
  // asked for it; a UI thread that no longer turns must not keep the
  // process alive.
  std::chrono::milliseconds exit_grace{10'000};
};

// The handled signals' names: "SIGHUP", "SIGINT", "SIGQUIT", "SIGTERM".
std::optional<std::string_view> termination_signal_name(int signal);

// UNIX_TERMINATION_REQUESTED: set by the first termination signal or by the
// GPU supervisor's request to exit; never cleared.
std::atomic<bool>& unix_termination_requested();

// Registers the four handlers and starts the signal thread; the error of
// either is returned. Once per process; later calls change nothing.
Status setup_unix_termination_signals(framework::AppHandle& app, TerminationSettings settings = {});

// Called by the GPU supervisor's control reader when the supervisor asks the
// app to exit or goes away: unless a shutdown was already requested, stops
// the children on the thread "supervisor-termination" and exits with 143.
void supervisor_exit_callback(framework::AppHandle& app, TerminationSettings settings = {});

}  // namespace zelvo::startup
