#pragma once
// The shell's one way to start a child process.
//
// Every program the shell runs (the backend, the install script, the
// backend's update command, its command-line probes, the login shell, the
// desktop opener, a relaunch of the shell itself) is described by a
// `ChildCommand` and started by `spawn` (or `spawn_detached`). Doing it in
// one place keeps these promises for every child:
//
//   * Descriptors: the child gets exactly 0, 1 and 2 (each inherited, the
//     null device, or a pipe) plus the descriptors the command lists with
//     `keep_fd` under their own numbers. Everything else the shell holds is
//     closed in the child, even descriptors a library opened without
//     close-on-exec. Descriptors the spawner creates for the parent (pipe
//     ends) are close-on-exec, so a child started concurrently from another
//     thread never inherits them either.
//   * Signals: the child starts with an empty signal mask and every signal at
//     its default disposition, whatever the shell blocks or ignores.
//   * Environment: the shell's environment at the moment of the spawn, with
//     the command's edits applied in the order they were made (set, remove,
//     clear all).
//   * Errors: a program that cannot be executed (missing, not executable, a
//     working directory that cannot be entered) is an error of `spawn`
//     itself, as a system error text ("No such file or directory (os error
//     2)"); a `Child` always stands for a process that runs the program.
//   * A program name without "/" is looked up in the PATH the child will
//     have (the command's own PATH when it sets one, else the shell's).
//
// `Child` is the handle of a started child. It waits only for its own pid
// (never waitpid(-1)); the shell installs no SIGCHLD handler and never sets
// SIGCHLD to SIG_IGN, so a child stays ours until its handle reaps it.
// Signals go only to a child that has not been reaped yet, so a recycled pid
// can never be hit. The handle is safe to use from several threads at once
// (one thread may wait while another signals). Dropping a handle of a child
// that was not reaped neither kills nor abandons it: a background waiter
// reaps it when it ends.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/unique_fd.hpp"
#include "util/result.hpp"

namespace zelvo::spawn {

// Where a standard stream of the child goes.
enum class Stdio {
  Inherit,  // the shell's own descriptor
  Null,     // the null device
  Pipe,     // a pipe whose other end the `Child` handle holds
};

// One change to the child's environment, applied over the shell's
// environment in order.
struct EnvEdit {
  enum class Kind { Set, Remove, ClearAll };
  Kind kind;
  std::string name;   // empty for ClearAll
  std::string value;  // only for Set
};

class ChildCommand {
 public:
  // argv[0] is the program text as given.
  explicit ChildCommand(std::filesystem::path program);

  // Argument 0 as the child sees it; default: the program text.
  ChildCommand& arg0(std::string argument);
  ChildCommand& arg(std::string argument);
  ChildCommand& args(const std::vector<std::string>& arguments);

  ChildCommand& set_env(std::string name, std::string value);
  ChildCommand& remove_env(std::string name);
  // Starts the child's environment from nothing; later sets still apply.
  ChildCommand& clear_env();

  // The child's working directory (default: the shell's).
  ChildCommand& current_dir(std::filesystem::path dir);

  ChildCommand& stdin_to(Stdio mode);
  ChildCommand& stdout_to(Stdio mode);
  ChildCommand& stderr_to(Stdio mode);

  // The child becomes the leader of a new process group (its pgid is its pid).
  ChildCommand& new_process_group();
  // The child starts a new session (setsid), which also makes it the leader
  // of a new process group and detaches it from the controlling terminal.
  ChildCommand& new_session();

  // Passes the shell's descriptor `fd` (3 or above) to the child under the
  // same number. Nothing is passed by default.
  ChildCommand& keep_fd(int fd);

  const std::filesystem::path& program() const { return program_; }
  const std::optional<std::string>& argument0() const { return arg0_; }
  const std::vector<std::string>& arguments() const { return args_; }
  const std::vector<EnvEdit>& env_edits() const { return env_edits_; }
  const std::optional<std::filesystem::path>& working_dir() const { return cwd_; }
  Stdio stdin_mode() const { return stdio_[0]; }
  Stdio stdout_mode() const { return stdio_[1]; }
  Stdio stderr_mode() const { return stdio_[2]; }
  bool makes_process_group() const { return new_group_ || new_session_; }
  bool makes_session() const { return new_session_; }
  const std::vector<int>& kept_fds() const { return kept_fds_; }

  // The whole environment the child would get if spawned now, in order
  // ("NAME=VALUE" entries).
  std::vector<std::string> child_environment() const;
  // The value of one variable in that environment; none when absent.
  std::optional<std::string> child_env_value(std::string_view name) const;

 private:
  std::filesystem::path program_;
  std::optional<std::string> arg0_;
  std::vector<std::string> args_;
  std::vector<EnvEdit> env_edits_;
  std::optional<std::filesystem::path> cwd_;
  Stdio stdio_[3] = {Stdio::Inherit, Stdio::Inherit, Stdio::Inherit};
  bool new_group_ = false;
  bool new_session_ = false;
  std::vector<int> kept_fds_;
};

// How a child ended, as waitpid reports it.
class ExitStatus {
 public:
  static ExitStatus from_wait_status(int raw) { return ExitStatus(raw); }

  int raw() const { return raw_; }
  // Exited normally with code 0.
  bool success() const { return code() == 0; }
  // The exit code of a normal exit; none when a signal ended it.
  std::optional<int> code() const;
  // The signal that ended it; none for a normal exit.
  std::optional<int> signal() const;
  bool core_dumped() const;

  // "exit status: 1", "signal: 15 (SIGTERM)", "signal: 11 (SIGSEGV) (core dumped)".
  std::string text() const;

  friend bool operator==(const ExitStatus& a, const ExitStatus& b) { return a.raw_ == b.raw_; }

 private:
  explicit ExitStatus(int raw) : raw_(raw) {}
  int raw_ = 0;
};

// Whether a poll that finds the child exited also reaps it.
enum class Reap {
  Yes,
  // Leaves the exited child as a zombie: its pid, and so its process group
  // id, stays reserved, and the group may still be signalled safely.
  No,
};

class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const;

  // The parent's ends of the piped streams; invalid when the stream was not
  // piped or was already taken.
  util::UniqueFd take_stdin();
  util::UniqueFd take_stdout();
  util::UniqueFd take_stderr();

  // Polls without blocking: none while the child runs.
  Result<std::optional<ExitStatus>> try_wait(Reap reap = Reap::Yes);
  // Blocks until the child has ended and reaps it.
  Result<ExitStatus> wait();
  // Waits at most `limit`; none when the child is still running then.
  Result<std::optional<ExitStatus>> wait_timeout(std::chrono::milliseconds limit);

  // Sends `sig` to the child itself. Once the child was reaped this sends
  // nothing and succeeds (there is nothing left to signal).
  Status kill(int sig);
  // Sends `sig` to the child's process group. Only for a child spawned with
  // a new process group or session, and only while it has not been reaped;
  // otherwise an error, and nothing is sent.
  Status signal_group(int sig);

  // Whether the child was spawned as the leader of its own process group.
  bool leads_process_group() const;
  // The status, once the child was reaped.
  std::optional<ExitStatus> reaped_status() const;

  struct State;

 private:
  explicit Child(std::unique_ptr<State> state);
  friend Result<Child> spawn(const ChildCommand& command);
  std::unique_ptr<State> state_;
};

// Starts the command. The child runs the program when this succeeds.
Result<Child> spawn(const ChildCommand& command);

// Starts the command as an orphan in a session of its own: the spawned
// process forks once more, exits at once (and is reaped here), and the
// grandchild starts a new session and runs the program. Nothing of it stays
// a child of the shell, so it outlives the shell and never shares its
// terminal. Succeeds once the program was executed. Pipes are not available.
Status spawn_detached(const ChildCommand& command);

}  // namespace zelvo::spawn
