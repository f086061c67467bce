/*
 * Runs the application as a child process, forwards termination signals to it and turns the way it
 * ended into this process's own end, with one relaunch in between after an early display crash.
 * run_supervisor starts the signal watcher and then calls run_attempt, which blocks until the
 * child has ended and reads its notices afterwards. The signal thread and the main thread meet in
 * Shared, whose mutex guards the child pointer, the duplicated channel end and the stop flag. The
 * stop flag is never cleared, so a signal during the first attempt also rules out the second.
 */
#include "linux_gpu_supervisor/supervisor.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "linux_gpu_supervisor/channel.hpp"
#include "util/unique_fd.hpp"
#include "util/os_error.hpp"
#include "util/thread.hpp"

namespace zelvo::linux_gpu_supervisor {

namespace fs = std::filesystem;
using util::UniqueFd;

// The supervisor's own view of Shared; nothing outside this file touches
// its members.
struct SupervisorAccess {
  static void on_signal(Shared& shared, int signal);
  static bool start_child(Shared& shared, spawn::Child& child, int channel_end);
  static void forget_child(Shared& shared);
};

namespace {

constexpr int kWatchedSignals[] = {SIGTERM, SIGINT, SIGQUIT, SIGHUP};
// Used when a signal arrives before the first child starts; a stop before the relaunch passes on
// the first child's status instead.
constexpr int kStoppedBeforeStartCode = 143;

bool send_stop(int fd) {
  const char byte = static_cast<char>(Message::Stop);
  for (;;) {
    const ssize_t n = ::send(fd, &byte, 1, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == 1;
  }
}

// Flushes stdio by hand because _Exit does not, and skips atexit handlers and destructors, so the
// watcher's thread is not joined on this path.
[[noreturn]] void exit_now(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

// Termination signals, received in order of arrival on the thread
// "gpu-supervisor-signals". While it runs the four signals are blocked in
// this process's threads, so none of them ends the supervisor by itself.
class SignalWatcher {
 public:
  explicit SignalWatcher(Shared& shared) : shared_(shared) {}
  ~SignalWatcher() { stop(); }

  // The mask is set before the thread is spawned so that the new thread inherits it, and because
  // signalfd delivers only signals that are blocked from their normal handling.
  Status start() {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : kWatchedSignals) sigaddset(&set, s);
    if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, &previous_mask_); rc != 0)
      return err(util::os_error_text(rc));
    masked_ = true;
    signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC));
    wake_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!signals_ || !wake_) {
      // The error text is taken before stop(), whose own system calls could overwrite errno.
      const std::string error = util::last_os_error();
      stop();
      return err(error);
    }
    try {
      thread_ = util::spawn_named_thread("gpu-supervisor-signals", [this] { serve(); });
    } catch (const std::system_error& e) {
      stop();
      return err(util::os_error_text(e.code().value()));
    }
    return ok();
  }

  // Ends the thread and gives the signals back to their handlers.
  void stop() {
    // The thread is woken and joined before the descriptors close, since serve() polls them until
    // it returns. The old mask comes back last. A second call, such as the destructor's, finds
    // nothing left to do.
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(wake_.get(), &one, sizeof one);
      thread_.join();
    }
    signals_.reset();
    wake_.reset();
    if (masked_) ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
    masked_ = false;
  }

 private:
  void serve() {
    pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake descriptor is looked at first: a signal that arrives together with the stop
      // request stays unread and pending, and takes its normal effect once the mask is restored.
      if (fds[1].revents) return;
      signalfd_siginfo info{};
      const ssize_t n = ::read(signals_.get(), &info, sizeof info);
      if (n == static_cast<ssize_t>(sizeof info)) SupervisorAccess::on_signal(shared_, static_cast<int>(info.ssi_signo));
    }
  }

  Shared& shared_;
  // Holds the caller's mask; meaningful only while masked_ is true.
  sigset_t previous_mask_{};
  bool masked_ = false;
  UniqueFd signals_;
  UniqueFd wake_;
  std::thread thread_;
};

}  // namespace

void SupervisorAccess::on_signal(Shared& shared, int signal) {
  // Counts every watched signal, whichever it is. A first SIGTERM sees 0 and sends "T"; a second
  // sees 1 and kills with SIGTERM. A SIGTERM that follows a SIGINT also sees 1 and goes straight
  // to the kill.
  const std::uint64_t previous = shared.signals_.fetch_add(1);
  std::lock_guard lock(shared.mutex_);
  // Set even when no child exists, so that run_attempt finds it under the same mutex and does not
  // start one.
  shared.stop_requested_ = true;
  if (!shared.child_) return;
  if (signal == SIGTERM) {
    // "T" lets the child shut down in order; only the first watched signal
    // of the run asks that politely.
    if (previous != 0 || shared.channel_duplicate_ < 0 || !send_stop(shared.channel_duplicate_))
      (void)shared.child_->kill(SIGTERM);
    return;
  }
  (void)shared.child_->kill(signal);
}

// The caller must hold the mutex. The signal thread gets its own duplicate of the channel end,
// whose lifetime the mutex controls, independent of the descriptor run_attempt owns. When
// duplication fails the value is -1 and on_signal falls back to killing with SIGTERM.
bool SupervisorAccess::start_child(Shared& shared, spawn::Child& child, int channel_end) {
  shared.child_ = &child;
  if (shared.channel_duplicate_ >= 0) ::close(shared.channel_duplicate_);
  shared.channel_duplicate_ = ::fcntl(channel_end, F_DUPFD_CLOEXEC, 3);
  return shared.channel_duplicate_ >= 0;
}

// Takes the mutex itself, so the caller must have released it. It has to run before run_attempt
// returns, because child_ points at a local variable there.
void SupervisorAccess::forget_child(Shared& shared) {
  std::lock_guard lock(shared.mutex_);
  shared.child_ = nullptr;
  if (shared.channel_duplicate_ >= 0) ::close(shared.channel_duplicate_);
  shared.channel_duplicate_ = -1;
}

bool Shared::stop_requested() const {
  std::lock_guard lock(mutex_);
  return stop_requested_;
}

bool should_supervise(bool supervised_child, bool gpu_path, bool wayland_session, bool config_dir_known) {
  return !supervised_child && gpu_path && wayland_session && config_dir_known;
}

fs::path running_executable() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // A replaced or deleted executable reads as "... (deleted)": run the
  // image this process was started from instead.
  if (!ec && fs::is_regular_file(exe, ec)) return exe;
  return "/proc/self/exe";
}

spawn::ChildCommand app_command(const fs::path& program, const std::vector<std::string>& argv, bool fallback,
                                  bool drop_hidden) {
  spawn::ChildCommand command(program);
  command.arg0(argv.empty() ? std::string("zelvo-desktop") : argv.front());
  // Starts at 1 because element 0 was already passed as argument 0. With drop_hidden, {"app",
  // "--hidden", "x"} becomes "app" and "x".
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (drop_hidden && argv[i] == "--hidden") continue;
    command.arg(argv[i]);
  }
  if (fallback) command.set_env(kFallbackVariable, kFallbackValue);
  return command;
}

Result<AttemptOutcome> run_attempt(spawn::ChildCommand command, Shared& shared) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return err(util::last_os_error());
  UniqueFd own_end(pair[0]);
  UniqueFd child_end(pair[1]);
  // Handed over under its own number, which must not be a standard stream.
  if (child_end.get() < 3) {
    // The duplicate is made before reset closes the old descriptor; asking for 3 or higher turns a
    // descriptor 0, for instance, into one clear of the standard streams.
    child_end.reset(::fcntl(child_end.get(), F_DUPFD_CLOEXEC, 3));
    if (!child_end) return err(util::last_os_error());
  }
  command.set_env(kChannelVariable, std::to_string(child_end.get()));
  command.keep_fd(child_end.get());
  // Its own group: a terminal's Ctrl-C reaches the child once, through the
  // forwarding below, and not a second time directly.
  command.new_process_group();

  // The lock spans the stop check, the spawn and start_child. A signal thus either sets the flag
  // before the check or finds the child registered; without the lock one landing in between would
  // reach nobody.
  std::unique_lock lock(shared.mutex_);
  if (shared.stop_requested_) return AttemptOutcome{.stopped_before_start = true};
  auto child = spawn::spawn(command);
  if (!child) return err(child.error());
  (void)SupervisorAccess::start_child(shared, *child, own_end.get());
  lock.unlock();
  // The supervisor's copy of the child's end is closed so that the drain below can meet the end of
  // the stream.
  child_end.reset();

  // Waits without the mutex, which on_signal needs to forward signals while the child runs.
  auto status = child->wait();
  SupervisorAccess::forget_child(shared);
  if (!status) return err(status.error());

  // The child's notices, examined only now that it has ended.
  AttemptOutcome outcome;
  outcome.wait_status = status->raw();
  ::fcntl(own_end.get(), F_SETFL, ::fcntl(own_end.get(), F_GETFL) | O_NONBLOCK);
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(own_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Ends at the end of the stream, and also on EAGAIN: should some descendant of the child still
    // hold its end open, the non-blocking read returns instead of waiting for it.
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      outcome.shown = outcome.shown || buf[i] == static_cast<char>(Message::Shown);
      outcome.ready = outcome.ready || buf[i] == static_cast<char>(Message::Ready);
      outcome.protocol_error = outcome.protocol_error || buf[i] == static_cast<char>(Message::ProtocolError);
    }
  }
  return outcome;
}

std::string describe(int wait_status) {
  if (WIFSIGNALED(wait_status)) return fmt::format("signal {}", WTERMSIG(wait_status));
  if (WIFEXITED(wait_status)) return fmt::format("code {}", WEXITSTATUS(wait_status));
  return "an unknown status";
}

void propagate(int wait_status) {
  if (WIFEXITED(wait_status)) exit_now(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int signal = WTERMSIG(wait_status);
    // Flushed here because death by a signal leaves stdio buffers unwritten.
    std::fflush(nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(signal, &dfl, nullptr);
    // The watcher may still have this signal blocked in the calling thread, where raise would
    // merely leave it pending.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    exit_now(128 + signal);
  }
  exit_now(1);
}

void append_supervisor_log(const std::optional<fs::path>& log_path, std::string_view text) {
  const std::string line = fmt::format("[gpu-supervisor] {}\n", text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  if (!log_path) return;
  // O_APPEND puts each line at the current end of the file, even when another process writes to it
  // as well.
  const int fd = ::open(log_path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

void run_supervisor(const SupervisorRun& run) {
  const auto log = [&](std::string_view text) { append_supervisor_log(run.log_path, text); };
  gpu_rendering::HostFacts host;
  host.nvidia_version_line = run.nvidia_version_line;
  host.webkit = run.webkit_version;
  host.wayland_session = true;
  for (const auto& notice : run.notices) log(notice);

  Shared shared;
  SignalWatcher watcher(shared);
  // A watcher that cannot start is reported but not fatal; the attempts go on without signal
  // forwarding.
  if (auto watching = watcher.start(); !watching)
    std::fprintf(stderr, "GPU supervisor: could not watch termination signals: %s\n", watching.error().c_str());
  if (run.before_first_attempt_for_testing) run.before_first_attempt_for_testing(shared);

  auto first = run_attempt(app_command(run.program, run.argv, false, false), shared);
  if (!first) {
    // The caller continues as an ordinary process, so the signal mask must be restored first.
    watcher.stop();
    log(fmt::format("GPU rendering supervisor could not start the app ({}); running unsupervised", first.error()));
    return;
  }
  if (first->stopped_before_start) {
    log("GPU supervisor: asked to stop before the app started");
    exit_now(kStoppedBeforeStartCode);
  }
  const int status = first->wait_status;
  // All conditions are needed: exit code 1 with "S" and "E" counts as the crash, but the same with
  // "R" added does not. Since propagate never returns, the code below handles the crash case
  // alone.
  const bool crashed_on_gpu =
      WIFEXITED(status) && WEXITSTATUS(status) == 1 && first->protocol_error && !first->ready;
  if (!crashed_on_gpu) propagate(status);
  if (shared.stop_requested()) {
    log("GPU supervisor: child hit Wayland Error 71 while terminating; not relaunching");
    propagate(status);
  }

  // A marker that cannot be saved is logged and does not prevent the relaunch.
  if (auto recorded = gpu_rendering::record_gpu_rendering_unsafe(run.config_dir, host); !recorded)
    log(fmt::format("Could not save the GPU rendering fallback flag: {}", recorded.error()));
  log("GPU supervisor: the app exited with Wayland Error 71 before its window was ready");
  log("GPU supervisor: GPU rendering marked unsafe on this host; relaunching with CPU rendering");

  // A window that was already on screen comes back shown.
  auto second = run_attempt(app_command(run.program, run.argv, true, first->shown), shared);
  if (!second) {
    log(fmt::format("GPU supervisor: CPU relaunch failed to start: {}", second.error()));
    // The second attempt has no status of its own here, so the first one's, exit code 1, is passed
    // on.
    propagate(status);
  }
  if (second->stopped_before_start) {
    log("GPU supervisor: asked to stop before the CPU relaunch; not relaunching");
    propagate(status);
  }
  log(fmt::format("GPU supervisor: CPU relaunch exited with {}", describe(second->wait_status)));
  propagate(second->wait_status);
}

}  // namespace zelvo::linux_gpu_supervisor
