#include "spawn/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fmt/format.h>
#include <mutex>
#include <thread>

#include "spawn/descriptor_limit.hpp"
#include "util/os_error.hpp"
#include "util/thread.hpp"

extern char** environ;

namespace zelvo::spawn {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- command

ChildCommand::ChildCommand(fs::path program) : program_(std::move(program)) {}

ChildCommand& ChildCommand::arg0(std::string argument) {
  arg0_ = std::move(argument);
  return *this;
}

ChildCommand& ChildCommand::arg(std::string argument) {
  args_.push_back(std::move(argument));
  return *this;
}

ChildCommand& ChildCommand::args(const std::vector<std::string>& arguments) {
  args_.insert(args_.end(), arguments.begin(), arguments.end());
  return *this;
}

ChildCommand& ChildCommand::set_env(std::string name, std::string value) {
  env_edits_.push_back({EnvEdit::Kind::Set, std::move(name), std::move(value)});
  return *this;
}

ChildCommand& ChildCommand::remove_env(std::string name) {
  env_edits_.push_back({EnvEdit::Kind::Remove, std::move(name), {}});
  return *this;
}

ChildCommand& ChildCommand::clear_env() {
  env_edits_.push_back({EnvEdit::Kind::ClearAll, {}, {}});
  return *this;
}

ChildCommand& ChildCommand::current_dir(fs::path dir) {
  cwd_ = std::move(dir);
  return *this;
}

ChildCommand& ChildCommand::stdin_to(Stdio mode) {
  stdio_[0] = mode;
  return *this;
}
ChildCommand& ChildCommand::stdout_to(Stdio mode) {
  stdio_[1] = mode;
  return *this;
}
ChildCommand& ChildCommand::stderr_to(Stdio mode) {
  stdio_[2] = mode;
  return *this;
}

ChildCommand& ChildCommand::new_process_group() {
  new_group_ = true;
  return *this;
}

ChildCommand& ChildCommand::new_session() {
  new_session_ = true;
  return *this;
}

ChildCommand& ChildCommand::keep_fd(int fd) {
  kept_fds_.push_back(fd);
  return *this;
}

namespace {

std::string_view entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> apply_env_edits(const std::vector<EnvEdit>& edits) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& edit : edits) {
    switch (edit.kind) {
      case EnvEdit::Kind::ClearAll:
        env.clear();
        break;
      case EnvEdit::Kind::Remove:
        std::erase_if(env, [&](const std::string& e) { return entry_name(e) == edit.name; });
        break;
      case EnvEdit::Kind::Set: {
        std::string entry = edit.name + "=" + edit.value;
        auto it = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return entry_name(e) == edit.name; });
        if (it != env.end()) {
          *it = std::move(entry);
          // A name may appear twice in an inherited environment; keep one.
          env.erase(std::remove_if(std::next(it), env.end(),
                                   [&](const std::string& e) { return entry_name(e) == edit.name; }),
                    env.end());
        } else {
          env.push_back(std::move(entry));
        }
        break;
      }
    }
  }
  return env;
}

}  // namespace

std::vector<std::string> ChildCommand::child_environment() const { return apply_env_edits(env_edits_); }

std::optional<std::string> ChildCommand::child_env_value(std::string_view name) const {
  for (const auto& e : child_environment())
    if (entry_name(e) == name) return e.substr(name.size() + 1);
  return std::nullopt;
}

// ---------------------------------------------------------------- exit status

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
  return std::nullopt;
}

bool ExitStatus::core_dumped() const { return WIFSIGNALED(raw_) && WCOREDUMP(raw_); }

std::string ExitStatus::text() const {
  if (auto c = code()) return fmt::format("exit status: {}", *c);
  if (auto s = signal()) {
    std::string out = fmt::format("signal: {}", *s);
    if (const char* abbrev = sigabbrev_np(*s)) out += fmt::format(" (SIG{})", abbrev);
    if (core_dumped()) out += " (core dumped)";
    return out;
  }
  return fmt::format("unrecognised wait status: {} ({:#x})", raw_, raw_);
}

// ---------------------------------------------------------------- spawning

namespace {

// Everything the child side needs, prepared before fork so that the child
// only makes async-signal-safe calls: no allocation, no locks.
struct Prepared {
  std::vector<std::string> arg_storage;
  std::vector<char*> argv;
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  std::vector<std::string> exec_paths;
  std::vector<const char*> exec_path_ptrs;
  std::string cwd;
  bool has_cwd = false;
  bool new_group = false;
  bool new_session = false;
  int child_stdio[3] = {-1, -1, -1};  // -1: inherit the shell's descriptor
  std::vector<int> kept;
  std::vector<std::pair<unsigned, unsigned>> close_ranges;
  long fd_limit = 1024;
  // The limit the shell was started with, set back before exec (plain
  // fields: the child side reads them without calling anything).
  bool restore_fd_limit = false;
  rlimit inherited_fd_limit{};
  int error_fd = -1;
};

// A descriptor at 3 or above, so that placing the child's standard streams
// with dup2 can never overwrite one that is still needed.
Result<util::UniqueFd> above_stdio(int fd) {
  util::UniqueFd owned(fd);
  if (fd >= 3) return owned;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return err(util::last_os_error());
  return util::UniqueFd(moved);
}

struct StdioFds {
  util::UniqueFd child_end[3];
  util::UniqueFd parent_end[3];
};

Status open_stdio(const ChildCommand& c, StdioFds& fds) {
  const Stdio modes[3] = {c.stdin_mode(), c.stdout_mode(), c.stderr_mode()};
  for (int i = 0; i < 3; ++i) {
    switch (modes[i]) {
      case Stdio::Inherit:
        break;
      case Stdio::Null: {
        const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd < 0) return err(util::last_os_error());
        fds.child_end[i] = ZTRY(above_stdio(fd));
        break;
      }
      case Stdio::Pipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return err(util::last_os_error());
        const int child = i == 0 ? p[0] : p[1];
        const int parent = i == 0 ? p[1] : p[0];
        util::UniqueFd parent_owned(parent);
        fds.child_end[i] = ZTRY(above_stdio(child));
        fds.parent_end[i] = std::move(parent_owned);
        break;
      }
    }
  }
  return ok();
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Status prepare(const ChildCommand& c, Prepared& p) {
  const std::string program = c.program().native();
  if (has_nul(program)) return err("The program path contains a NUL byte");
  const std::string& first = c.argument0() ? *c.argument0() : program;
  if (has_nul(first)) return err("A program argument contains a NUL byte");
  p.arg_storage.push_back(first);
  for (const auto& a : c.arguments()) {
    if (has_nul(a)) return err("A program argument contains a NUL byte");
    p.arg_storage.push_back(a);
  }
  for (auto& a : p.arg_storage) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);

  for (const auto& edit : c.env_edits()) {
    if (edit.kind == EnvEdit::Kind::ClearAll) continue;
    if (edit.name.empty() || edit.name.find('=') != std::string::npos || has_nul(edit.name) || has_nul(edit.value))
      return err(fmt::format("Invalid environment variable name for a child process: \"{}\"", edit.name));
  }
  p.env_storage = apply_env_edits(c.env_edits());
  for (auto& e : p.env_storage) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);

  if (program.find('/') != std::string::npos || program.empty()) {
    p.exec_paths.push_back(program);
  } else {
    std::optional<std::string> search = c.child_env_value("PATH");
    if (!search) {
      if (const char* own = std::getenv("PATH")) search = own;
    }
    const std::string dirs = search.value_or("/bin:/usr/bin");
    std::size_t start = 0;
    for (;;) {
      const auto colon = dirs.find(':', start);
      std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (dir.empty()) dir = ".";
      p.exec_paths.push_back(dir + "/" + program);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  for (const auto& e : p.exec_paths) p.exec_path_ptrs.push_back(e.c_str());
  p.exec_path_ptrs.push_back(nullptr);

  if (const auto& dir = c.working_dir()) {
    p.cwd = dir->native();
    if (has_nul(p.cwd)) return err("The working directory contains a NUL byte");
    p.has_cwd = true;
  }
  p.new_group = c.makes_process_group();
  p.new_session = c.makes_session();

  for (const int fd : c.kept_fds()) {
    if (fd < 3) return err(fmt::format("Descriptor {} cannot be passed on: only 3 and above can be", fd));
    if (::fcntl(fd, F_GETFD) < 0) return err(util::last_os_error());
    p.kept.push_back(fd);
  }
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    p.fd_limit = static_cast<long>(std::min<rlim_t>(lim.rlim_cur, 1 << 20));
  else
    p.fd_limit = 1 << 20;
  if (const auto inherited = inherited_descriptor_limit()) {
    p.restore_fd_limit = true;
    p.inherited_fd_limit = *inherited;
  }
  return ok();
}

// Descriptors from 3 up that the child closes: all but the kept ones and the
// error pipe.
void plan_closing(Prepared& p) {
  std::vector<int> exempt = p.kept;
  exempt.push_back(p.error_fd);
  std::sort(exempt.begin(), exempt.end());
  exempt.erase(std::unique(exempt.begin(), exempt.end()), exempt.end());
  unsigned next = 3;
  for (const int fd : exempt) {
    const auto u = static_cast<unsigned>(fd);
    if (u > next) p.close_ranges.emplace_back(next, u - 1);
    next = u + 1;
  }
  p.close_ranges.emplace_back(next, UINT_MAX);
}

// ---- child side: async-signal-safe calls only from here to exec.
//
// The child may run inside the shell's own memory on a borrowed stack (see
// start_sharing_memory), so its functions carry no address-sanitizer
// instrumentation: that would mark parts of the borrowed stack in the
// sanitizer's shared bookkeeping and leave them marked once it is gone.
#define ZELVO_CHILD_SIDE __attribute__((no_sanitize_address))

[[noreturn]] ZELVO_CHILD_SIDE void child_fail(int error_fd, int error) {
  ssize_t ignored = ::write(error_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

ZELVO_CHILD_SIDE void close_range_in_child(const Prepared& p, unsigned lo, unsigned hi) {
  if (::syscall(SYS_close_range, lo, hi, 0) == 0) return;
  const long last = std::min<long>(static_cast<long>(hi), p.fd_limit - 1);
  for (long fd = lo; fd <= last; ++fd) ::close(static_cast<int>(fd));
}

ZELVO_CHILD_SIDE bool retry_next_path(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case ESTALE:
    case ENODEV:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

[[noreturn]] ZELVO_CHILD_SIDE void run_child(const Prepared& p, bool detached) {
  const int efd = p.error_fd;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    ::sigaction(s, &dfl, nullptr);  // fails harmlessly for signals the C library reserves
  }

  if (detached) {
    const pid_t grandchild = ::_Fork();
    if (grandchild < 0) child_fail(efd, errno);
    if (grandchild > 0) ::_exit(0);
    if (::setsid() < 0) child_fail(efd, errno);
  } else if (p.new_session) {
    if (::setsid() < 0) child_fail(efd, errno);
  } else if (p.new_group) {
    if (::setpgid(0, 0) < 0) child_fail(efd, errno);
  }

  for (int i = 0; i < 3; ++i) {
    if (p.child_stdio[i] >= 0) {
      if (::dup2(p.child_stdio[i], i) < 0) child_fail(efd, errno);
    } else {
      const int flags = ::fcntl(i, F_GETFD);
      if (flags >= 0 && (flags & FD_CLOEXEC)) ::fcntl(i, F_SETFD, flags & ~FD_CLOEXEC);
    }
  }
  for (const int fd : p.kept)
    if (::fcntl(fd, F_SETFD, 0) < 0) child_fail(efd, errno);
  for (const auto& [lo, hi] : p.close_ranges) close_range_in_child(p, lo, hi);
  // The shell's raised limit is its own: the program gets the one the shell
  // was started with.
  if (p.restore_fd_limit) (void)::setrlimit(RLIMIT_NOFILE, &p.inherited_fd_limit);

  if (p.has_cwd && ::chdir(p.cwd.c_str()) != 0) child_fail(efd, errno);

  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);

  int last = ENOENT;
  bool denied = false;
  for (const char* const* path = p.exec_path_ptrs.data(); *path; ++path) {
    ::execve(*path, p.argv.data(), p.envp.data());
    last = errno;
    if (last == EACCES) denied = true;
    if (!retry_next_path(last)) child_fail(efd, last);
  }
  child_fail(efd, denied ? EACCES : last);
}

// ---- parent side.

struct SharedStart {
  const Prepared* prepared;
};

ZELVO_CHILD_SIDE int shared_child_entry(void* data) { run_child(*static_cast<SharedStart*>(data)->prepared, false); }

// Starts the child inside this process's memory, the way posix_spawn does:
// the calling thread waits until the child has executed the program or
// given up, and nothing is copied. A fork copies the page tables of the
// whole shell (GTK and WebKit are mapped by then) and the child's exec
// tears that copy down again: 15 ms or more per program started. The child
// runs on a stack of its own and only reads what was prepared, so sharing
// the memory is safe; it keeps its own descriptor table, working folder and
// signal dispositions. Returns the child's id, or -1 with errno set.
pid_t start_sharing_memory(const Prepared& p) {
  constexpr std::size_t kStackBytes = 256 * 1024;
  void* stack = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return ::fork();
  SharedStart start{&p};
  const pid_t pid = ::clone(shared_child_entry, static_cast<char*>(stack) + kStackBytes,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int saved = errno;
  ::munmap(stack, kStackBytes);
  errno = saved;
  return pid;
}

struct Spawned {
  pid_t pid = -1;
  util::UniqueFd parent_end[3];
};

Result<Spawned> spawn_impl(const ChildCommand& c, bool detached) {
  if (detached && (c.stdin_mode() == Stdio::Pipe || c.stdout_mode() == Stdio::Pipe || c.stderr_mode() == Stdio::Pipe))
    return err("A detached program cannot have pipes");

  Prepared p;
  ZTRY_STATUS(prepare(c, p));
  StdioFds fds;
  ZTRY_STATUS(open_stdio(c, fds));
  for (int i = 0; i < 3; ++i) p.child_stdio[i] = fds.child_end[i].get();

  int ep[2];
  if (::pipe2(ep, O_CLOEXEC) != 0) return err(util::last_os_error());
  util::UniqueFd error_read(ep[0]);
  util::UniqueFd error_write = ZTRY(above_stdio(ep[1]));
  p.error_fd = error_write.get();
  plan_closing(p);

  // No signal handler of the shell may run in the child before its
  // dispositions are reset.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = detached ? ::fork() : start_sharing_memory(p);
  if (pid == 0) run_child(p, detached);
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return err(util::os_error_text(fork_errno));

  error_write.reset();
  for (auto& fd : fds.child_end) fd.reset();

  // The error pipe closes when the program was executed (close-on-exec) or
  // when the child gave up after writing why.
  int child_errno = 0;
  std::size_t got = 0;
  while (got < sizeof child_errno) {
    const ssize_t n = ::read(error_read.get(), reinterpret_cast<char*>(&child_errno) + got, sizeof child_errno - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }

  if (got == sizeof child_errno || detached) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (got == sizeof child_errno) return err(util::os_error_text(child_errno));
  if (got != 0) return err("The child process reported an unreadable start-up error");

  Spawned s;
  s.pid = pid;
  for (int i = 0; i < 3; ++i) s.parent_end[i] = std::move(fds.parent_end[i]);
  return s;
}

}  // namespace

// ---------------------------------------------------------------- child handle

struct Child::State {
  pid_t pid = -1;
  bool group_leader = false;
  util::UniqueFd pidfd;
  util::UniqueFd stdio[3];
  mutable std::mutex mutex;
  std::optional<ExitStatus> reaped;  // guarded by mutex
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;

Child::~Child() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return;
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(state_->pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r != 0) return;  // reaped now, or no longer ours
  const pid_t pid = state_->pid;
  try {
    util::spawn_named_thread("child-reaper", [pid] {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // Without a thread the child stays a zombie once it ends; it is still
    // never signalled again.
  }
}

pid_t Child::pid() const { return state_->pid; }

util::UniqueFd Child::take_stdin() { return std::move(state_->stdio[0]); }
util::UniqueFd Child::take_stdout() { return std::move(state_->stdio[1]); }
util::UniqueFd Child::take_stderr() { return std::move(state_->stdio[2]); }

bool Child::leads_process_group() const { return state_->group_leader; }

std::optional<ExitStatus> Child::reaped_status() const {
  std::lock_guard lock(state_->mutex);
  return state_->reaped;
}

namespace {

// How often a timed wait polls when the kernel offers no pidfd to wait on.
constexpr std::chrono::milliseconds kExitPollInterval{10};

int raw_from_siginfo(const siginfo_t& si) {
  switch (si.si_code) {
    case CLD_EXITED:
      return (si.si_status & 0xff) << 8;
    case CLD_KILLED:
      return si.si_status & 0x7f;
    case CLD_DUMPED:
      return (si.si_status & 0x7f) | 0x80;
    default:
      return si.si_status;
  }
}
}  // namespace

Result<std::optional<ExitStatus>> Child::try_wait(Reap reap) {
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return state_->reaped;
  if (reap == Reap::Yes) {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(state_->pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r < 0) return err(util::last_os_error());
    if (r == 0) return std::optional<ExitStatus>();
    state_->reaped = ExitStatus::from_wait_status(status);
    return state_->reaped;
  }
  siginfo_t si{};
  int r;
  while ((r = ::waitid(P_PID, static_cast<id_t>(state_->pid), &si, WEXITED | WNOHANG | WNOWAIT)) < 0 &&
         errno == EINTR) {
  }
  if (r < 0) return err(util::last_os_error());
  if (si.si_pid == 0) return std::optional<ExitStatus>();
  return std::optional<ExitStatus>(ExitStatus::from_wait_status(raw_from_siginfo(si)));
}

Result<std::optional<ExitStatus>> Child::wait_timeout(std::chrono::milliseconds limit) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  for (;;) {
    auto polled = try_wait(Reap::Yes);
    if (!polled || *polled) return polled;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return std::optional<ExitStatus>();
    if (state_->pidfd) {
      // The pidfd names this very process, so waiting on it can never be
      // confused by a recycled pid.
      struct pollfd pfd {state_->pidfd.get(), POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    } else {
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, kExitPollInterval));
    }
  }
}

Result<ExitStatus> Child::wait() {
  for (;;) {
    auto r = wait_timeout(std::chrono::hours(24));
    if (!r) return std::move(r).take_error();
    if (*r) return **r;
  }
}

Status Child::kill(int sig) {
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return ok();
  if (::kill(state_->pid, sig) != 0) return util::last_system_error();
  return ok();
}

Status Child::signal_group(int sig) {
  std::lock_guard lock(state_->mutex);
  if (!state_->group_leader)
    return err(fmt::format("Process {} does not lead a process group of its own", state_->pid));
  if (state_->reaped)
    return err(fmt::format("Process group {} can no longer be signalled: its leader was reaped", state_->pid));
  if (state_->pid <= 1) return err(fmt::format("Refusing to signal process group {}", state_->pid));
  if (::kill(-state_->pid, sig) != 0) return util::last_system_error();
  return ok();
}

Result<Child> spawn(const ChildCommand& command) {
  auto spawned = ZTRY(spawn_impl(command, /*detached=*/false));
  auto state = std::make_unique<Child::State>();
  state->pid = spawned.pid;
  state->group_leader = command.makes_process_group();
  // The child is unreaped, so its pid cannot have been reused yet.
  const long pidfd = ::syscall(SYS_pidfd_open, spawned.pid, 0);
  if (pidfd >= 0) state->pidfd.reset(static_cast<int>(pidfd));
  for (int i = 0; i < 3; ++i) state->stdio[i] = std::move(spawned.parent_end[i]);
  return Child(std::move(state));
}

Status spawn_detached(const ChildCommand& command) {
  auto spawned = spawn_impl(command, /*detached=*/true);
  if (!spawned) return std::move(spawned).take_error();
  return ok();
}

}  // namespace zelvo::spawn
