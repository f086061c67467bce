#include "main/termination_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "logging/log.hpp"
#include "main/app_shell.hpp"
#include "main/preferences.hpp"
#include "main/quit_flow.hpp"
#include "util/os_error.hpp"
#include "util/panic.hpp"
#include "util/thread.hpp"

namespace zelvo::startup {

namespace {

constexpr std::array<int, 4> kHandledSignals = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
constexpr int kSupervisorExitCode = 143;

// UNIX_NATIVE_TERMINATION_SEEN: set by every signal; already set means the
// signal is a second one.
std::atomic<bool> g_termination_seen{false};

// The pipe's write end, read by the handler; -1 until set up.
std::atomic<int> g_signal_pipe_write{-1};

void record_termination_signal(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  const int fd = g_signal_pipe_write.load(std::memory_order_relaxed);
  // A full pipe drops the byte: the signal thread already has enough to do.
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

[[noreturn]] void exit_now(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

// Asks the application to exit with `code` and makes sure the process ends
// even if the UI thread never gets to it.
[[noreturn]] void exit_application(framework::AppHandle& app, int code, const TerminationSettings& settings) {
  app.exit(code);
  std::this_thread::sleep_for(settings.exit_grace);
  log::warn(kShellTarget, "The app did not finish exiting within {} ms; ending the process with {}",
            settings.exit_grace.count(), code);
  exit_now(code);
}

void shutdown(framework::AppHandle& app, int code, const TerminationSettings& settings) {
  // No confirmation, whatever runs: the signal's sender decided.
  if (auto shell = app_shell(app)) shell->hide_main_window();
  try {
    cleanup_child_processes(app);
  } catch (...) {
    panic_log::report_current_exception("termination cleanup");
    log::warn(kShellTarget, "Termination cleanup panicked, exiting anyway");
  }
  exit_application(app, code, settings);
}

void handle_signal(framework::AppHandle& app, int signal, const TerminationSettings& settings) {
  const std::string_view name = termination_signal_name(signal).value_or("SIGNAL");
  const int code = 128 + signal;
  if (g_termination_seen.exchange(true)) {
    log::warn(kShellTarget, "Received {} ({}) while cleaning up, exiting immediately", name, signal);
    exit_now(code);
  }
  if (unix_termination_requested().exchange(true)) {
    log::info(kShellTarget, "Received {} ({}) during the supervisor's shutdown", name, signal);
    return;
  }
  log::info(kShellTarget, "Received Unix termination signal {} ({})", name, signal);
  try {
    util::spawn_named_thread("desktop-termination-cleanup", [&app, code, settings] { shutdown(app, code, settings); })
        .detach();
  } catch (const std::system_error& e) {
    log::warn(kShellTarget, "Could not spawn termination cleanup thread: {}", util::os_error_text(e.code().value()));
    shutdown(app, code, settings);
  }
}

void signal_thread(framework::AppHandle& app, int read_fd, TerminationSettings settings) {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(read_fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    // The write end lives as long as the process: nothing else ends this.
    if (n <= 0) return;
    handle_signal(app, byte, settings);
  }
}

}  // namespace

std::optional<std::string_view> termination_signal_name(int signal) {
  switch (signal) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGTERM: return "SIGTERM";
    default: return std::nullopt;
  }
}

std::atomic<bool>& unix_termination_requested() {
  static std::atomic<bool> requested{false};
  return requested;
}

Status setup_unix_termination_signals(framework::AppHandle& app, TerminationSettings settings) {
  static std::mutex once;
  std::lock_guard lock(once);
  if (g_signal_pipe_write.load() >= 0) return ok();

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return err(util::last_os_error());
  // The handler must never block on a full pipe.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  g_signal_pipe_write.store(fds[1]);

  for (const int signal : kHandledSignals) {
    struct sigaction action {};
    action.sa_handler = record_termination_signal;
    sigemptyset(&action.sa_mask);
    // Other threads' system calls go on undisturbed.
    action.sa_flags = SA_RESTART;
    if (::sigaction(signal, &action, nullptr) != 0) return err(util::last_os_error());
  }

  try {
    util::spawn_named_thread("desktop-termination-signal",
                             [&app, fd = fds[0], settings] { signal_thread(app, fd, settings); })
        .detach();
  } catch (const std::system_error& e) {
    return err(util::os_error_text(e.code().value()));
  }
  return ok();
}

void supervisor_exit_callback(framework::AppHandle& app, TerminationSettings settings) {
  if (unix_termination_requested().exchange(true)) return;
  log::info(kShellTarget, "GPU rendering supervisor asked the app to exit");
  try {
    util::spawn_named_thread("supervisor-termination",
                             [&app, settings] {
                               cleanup_child_processes(app);
                               exit_application(app, kSupervisorExitCode, settings);
                             })
        .detach();
  } catch (const std::system_error&) {
    // Nothing to fall back to: the supervisor's end of the channel is gone
    // or asked, and the next signal still ends the process.
  }
}

}  // namespace zelvo::startup
