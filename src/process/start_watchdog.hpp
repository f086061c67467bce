#pragma once
// The start watchdog: a launched backend that has no validated port when
// its deadline passes is reported to the web interface, once, with the last
// lines it printed ("server-start-timeout"). It only reports: the child keeps
// running and its handle, port and ownership record stay. Its report marks
// the generation as timed out under the record's lock, the same lock port
// validation records the port under, so the web interface never gets both
// "server-port" and "server-start-timeout" for one launch.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "diagnostics/state.hpp"
#include "framework/app_handle.hpp"
#include "process/backend_process.hpp"

namespace zelvo::process {

// How many of the last output lines the report quotes.
inline constexpr std::size_t kStartTimeoutTailLines = 20;

struct StartWatchdog {
  framework::AppHandle* app = nullptr;  // touched only while the supervision gate is open
  BackendProcessHandle record;
  std::shared_ptr<ShutdownFlag> shutdown;
  std::uint64_t generation = 0;
  diagnostics::BackendLog log;
};

// The report's text for a deadline of `seconds` and the joined last lines.
std::string start_timeout_message(std::uint64_t seconds, std::string_view tail);

// The watchdog's body: returns when the backend started, went away, was
// superseded or stopped, or after reporting.
void run_start_watchdog(StartWatchdog watchdog);

// Starts `run_start_watchdog` on a detached thread of its own and returns.
void start_watchdog(StartWatchdog watchdog);

}  // namespace zelvo::process
