#pragma once
// The GPU crash supervisor: on a Wayland session where WebKit keeps its GPU
// path, a launch can die early of a Wayland protocol error (GDK logs
// "Error 71" and the process exits with 1). The first process then does not
// build the application: it runs the same executable as its supervised
// child over a control socket, forwards termination signals to it, and
// watches how it ends. A child that died of the protocol error before its
// window was ready makes the supervisor record the crash marker and
// relaunch it once with CPU rendering; every other end is passed on as the
// supervisor's own.
//
// The child runs in a process group of its own: a signal to the terminal's
// foreground group (Ctrl-C) reaches only the supervisor, which forwards it
// once, so the child's orderly shutdown is not cut short by a second copy.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gpu_rendering/gpu_rendering.hpp"
#include "spawn/child.hpp"
#include "util/result.hpp"

namespace zelvo::linux_gpu_supervisor {

// The process becomes the supervisor exactly when it is not a supervised
// child itself, the plan keeps WebKit on its GPU path, the session is
// Wayland and the app configuration folder is known.
bool should_supervise(bool supervised_child, bool gpu_path, bool wayland_session, bool config_dir_known);

// The running executable's path when it names a regular file, else
// "/proc/self/exe" (the image this process runs, even once replaced).
std::filesystem::path running_executable();

// The child's command: `program`, argument 0 as the supervisor's own
// (`argv` starts with it; "zelvo-desktop" when empty), then the supervisor's
// further arguments, without every "--hidden" when `drop_hidden`;
// `fallback` adds ZELVO_GPU_FALLBACK=error71.
spawn::ChildCommand app_command(const std::filesystem::path& program, const std::vector<std::string>& argv,
                                  bool fallback, bool drop_hidden);

// Shared by the supervisor's main thread and its signal thread.
struct AttemptOutcome;
class Shared;
Result<AttemptOutcome> run_attempt(spawn::ChildCommand command, Shared& shared);

class Shared {
 public:
  // How many watched signals arrived.
  std::uint64_t signals_seen() const { return signals_.load(); }
  bool stop_requested() const;

 private:
  friend struct SupervisorAccess;
  friend Result<AttemptOutcome> run_attempt(spawn::ChildCommand command, Shared& shared);
  std::atomic<std::uint64_t> signals_{0};
  mutable std::mutex mutex_;
  spawn::Child* child_ = nullptr;
  int channel_duplicate_ = -1;
  bool stop_requested_ = false;
};

struct AttemptOutcome {
  // A watched signal came before the child could start.
  bool stopped_before_start = false;
  // Finished: the raw wait status and what the child said.
  int wait_status = 0;
  bool shown = false;
  bool ready = false;
  bool protocol_error = false;
};

// One run of the child: socket pair, start (unless a stop was requested),
// wait, then the messages it left on the channel. The error is the start's
// or the wait's.
Result<AttemptOutcome> run_attempt(spawn::ChildCommand command, Shared& shared);

// "an unknown status", "signal {}", "code {}".
std::string describe(int wait_status);

// Ends the supervisor as the child ended: its exit code, or its fatal
// signal raised again on the supervisor (128 plus the number should the
// supervisor survive it); a stopped status exits with 1.
[[noreturn]] void propagate(int wait_status);

// "[gpu-supervisor] {}\n" on standard error and appended to `log_path`
// (created when missing); failures are ignored.
void append_supervisor_log(const std::optional<std::filesystem::path>& log_path, std::string_view text);

struct SupervisorRun {
  // "tauri.log" in the log folder; none when that folder is unknown.
  std::optional<std::filesystem::path> log_path;
  std::filesystem::path config_dir;
  // The host facts of a crash marker (the session is always Wayland here).
  std::optional<std::string> nvidia_version_line;
  gpu_rendering::WebkitVersion webkit_version{};
  // The renderer plan's notices, written to the supervisor log first.
  std::vector<std::string> notices;
  // What the child runs: `app_command` of these.
  std::filesystem::path program;
  std::vector<std::string> argv;
  // Tests: runs after the signal watcher started, before the first attempt.
  std::function<void(Shared&)> before_first_attempt_for_testing;
};

// Runs the supervisor. Never returns, except when the first child could not
// be started at all: then the line "GPU rendering supervisor could not start
// the app ({}); running unsupervised" is logged and the caller goes on with
// an ordinary start, with its signals as they were.
void run_supervisor(const SupervisorRun& run);

}  // namespace zelvo::linux_gpu_supervisor
