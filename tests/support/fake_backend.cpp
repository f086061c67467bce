/*
 * Writes a control file, spawns a Python backend script in its own session, and lets tests observe
 * it through its output, its record files and its exit status. Two reader threads move stdout and
 * stderr into line vectors in Impl; the mutex there guards both vectors and out_closed, and the
 * condition variable wakes whoever waits for a line. The constructor writes the control file
 * before the spawn and may block until a port line arrives. Shutdown kills the process group
 * first, which lets the readers reach end of file, and then joins them.
 */
#include "fake_backend.hpp"

#include "managed_install.hpp"
#include "test_env.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zt {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The uid number doubles as the group id, matching the --regid passed to setpriv. Giving a file to
// another user needs root or CAP_CHOWN.
void make_accessible_to(const fs::path& dir, uid_t uid) {
  if (::chown(dir.c_str(), uid, static_cast<gid_t>(uid)) != 0) throw std::runtime_error("chown " + dir.string());
}

std::optional<std::uint16_t> port_of_marker(const std::string& line) {
  static const std::string prefix = "TAURI_PORT=";
  if (line.rfind(prefix, 0) != 0) return std::nullopt;
  const std::string digits = line.substr(prefix.size());
  // Five digits at most keeps stoul from overflowing; the value check below handles the rest.
  // "TAURI_PORT=8080" gives 8080, while "TAURI_PORT=70000" passes here and is refused there.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  const unsigned long v = std::stoul(digits);
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

struct FakeBackend::Impl {
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> out_lines;
  std::vector<std::string> err_lines;
  bool out_closed = false;
  std::thread out_reader;
  std::thread err_reader;
  // The reader threads never touch reaped and wait_status, so these two are used without the
  // mutex.
  bool reaped = false;
  int wait_status = 0;

  // Runs on a reader thread until end of file or a read error, and owns `fd`. The blocking read
  // happens with no lock held; afterwards the fork gate is taken before the mutex, in both places.
  void read_lines(int fd, std::vector<std::string>& into, bool is_stdout) {
    std::string pending;
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Allocates: not while a test forks (see fork_gate).
      std::shared_lock no_fork(fork_gate());
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      // One read may carry several lines or part of one: "a\nbc" stores "a" and keeps "bc" pending
      // until its newline comes.
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::lock_guard lock(mutex);
        into.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        cv.notify_all();
      }
    }
    ::close(fd);
    std::shared_lock no_fork(fork_gate());
    std::lock_guard lock(mutex);
    // A last line without a newline still counts as a line.
    if (!pending.empty()) into.push_back(pending);
    // Only stdout carries the port line, so only its end tells the constructor to stop waiting.
    if (is_stdout) out_closed = true;
    cv.notify_all();
  }
};

fs::path FakeBackend::script_path() { return fs::path(ZELVO_SOURCE_DIR) / "tests" / "fake_quarno" / "zelvo"; }

std::string FakeBackend::python() {
  // The system interpreter starts in a few milliseconds; shims on PATH may not.
  if (::access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
  return "python3";
}

FakeBackend::FakeBackend(FakeBackendOptions o) : impl_(std::make_unique<Impl>()) {
  if (o.home.empty()) throw std::runtime_error("FakeBackend needs a home");
  record_dir_ = o.record_dir;
  if (record_dir_.empty()) {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and it creates
    // the folder with mode 0700. That is why the folder is handed to run_as_uid below.
    std::string tmpl = (o.home / "fake-quarno-XXXXXX").string();
    fs::create_directories(o.home);
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    record_dir_ = tmpl;
  }
  fs::create_directories(record_dir_);
  if (o.run_as_uid) make_accessible_to(record_dir_, *o.run_as_uid);
  control_path_ = record_dir_ / "control.json";
  nlohmann::json control = o.control;
  if (!control.contains("port_mode") && o.port == 0) control["port_mode"] = "ephemeral";
  set_control(control);
  if (o.run_as_uid) make_accessible_to(control_path_, *o.run_as_uid);

  std::vector<std::string> args;
  if (o.run_as_uid) {
    // setpriv executes the command in its own process, so pid_ is also the interpreter's pid, and
    // the group and the record file names built from it stay right.
    args = {"/usr/bin/setpriv", "--reuid=" + std::to_string(*o.run_as_uid), "--regid=" + std::to_string(*o.run_as_uid),
            "--clear-groups", "--"};
  }
  args.push_back(python());
  fs::path script = script_path();
  if (o.run_as_uid) {
    // The source tree may be closed to that user: run a copy it can read.
    script = copy_fake_quarno(record_dir_);
  }
  args.push_back(script.string());
  for (const char* a : {"quarno", "--api-only", "-H", "127.0.0.1", "-p"}) args.emplace_back(a);
  args.push_back(std::to_string(o.port));

  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + o.home.string(),
                                  "FAKE_QUARNO_CONTROL=" + control_path_.string(),
                                  "FAKE_QUARNO_RECORD_DIR=" + record_dir_.string(),
                                  // A crashed test must not leave its fake behind.
                                  "FAKE_QUARNO_EXIT_WITH_PARENT=" + std::to_string(::getpid())};
  for (const auto& [k, v] : o.env) env.push_back(k + "=" + v);

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order they are added: the pipe ends must be duplicated onto 1 and 2
  // before everything from 3 up is closed. The duplicates do not inherit O_CLOEXEC, so they
  // survive the exec.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // Only the three standard streams: whatever else this process has open
  // (inherited from whoever started the tests) stays here.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals pass through exec, so the child gets an empty mask and default
  // actions whatever this process has set.
  sigset_t none, all_defaults;
  sigemptyset(&none);
  sigfillset(&all_defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all_defaults);
  // SETSID makes the child's pid its process group id as well, which is what kill(-pid_) relies
  // on.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
  if (rc != 0) pid_ = -1;
  // The parent's write ends are closed right after this; if they stayed open, the readers would
  // never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid_ < 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  }
  impl_->out_reader = started_thread([this, fd = out_pipe[0]] { impl_->read_lines(fd, impl_->out_lines, true); });
  impl_->err_reader = started_thread([this, fd = err_pipe[0]] { impl_->read_lines(fd, impl_->err_lines, false); });

  if (!o.wait_for_port) return;
  std::unique_lock lock(impl_->mutex);
  const bool found = impl_->cv.wait_for(lock, o.start_timeout, [&] {
    for (const auto& line : impl_->out_lines)
      if (auto p = port_of_marker(line)) {
        port_ = *p;
        return true;
      }
    // Ends the wait early when stdout closes without a port line; port_ is then still 0 and the
    // check below turns that into an error.
    return impl_->out_closed;
  });
  if (!found || port_ == 0) {
    std::string err;
    // Collected before shutdown, which destroys Impl and the lines with it.
    for (const auto& l : impl_->err_lines) err += l + "\n";
    // The readers need this mutex to finish, so joining them with it held would deadlock. The
    // destructor does not run when a constructor throws, hence the explicit shutdown.
    lock.unlock();
    shutdown();
    throw std::runtime_error("the fake backend reported no port; stderr:\n" + err);
  }
}

FakeBackend::~FakeBackend() { shutdown(); }

void FakeBackend::shutdown() {
  if (!impl_) return;
  // The kill comes before the wait: until it is reaped, even an exited leader keeps its pid, so
  // the group id cannot have passed to other processes.
  if (pid_ > 0 && !impl_->reaped) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    impl_->reaped = true;
  } else if (pid_ > 0) {
    // The leader is gone; its grandchildren may still hold the group.
    ::kill(-pid_, SIGKILL);
  }
  // The joins return once every write end of the pipes is closed, which killing the group does for
  // its members.
  if (impl_->out_reader.joinable()) impl_->out_reader.join();
  if (impl_->err_reader.joinable()) impl_->err_reader.join();
  impl_.reset();
}

// The temporary file sits beside the target, so the rename stays on one file system and a reader
// sees either the old text or the new one. The inner block closes the stream, flushing it, before
// the rename. Writers to the same path share the temporary name and must not overlap.
void write_file_atomically(const fs::path& path, const std::string& text) {
  const fs::path temp = path.string() + ".writing";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(temp.c_str(), 0644);
  fs::rename(temp, path);
}

void FakeBackend::set_control(const nlohmann::json& control) { write_file_atomically(control_path_, control.dump()); }

std::vector<std::string> FakeBackend::events() const {
  // Read afresh on each call; a log that does not exist yet gives an empty list.
  std::ifstream in(record_dir_ / ("events-" + std::to_string(pid_) + ".log"));
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::size_t FakeBackend::count_events(std::string_view line) const {
  std::size_t n = 0;
  for (const auto& l : events())
    if (l == line) ++n;
  return n;
}

// Polls the log every 10 ms. The check comes before the deadline test, so a zero timeout still
// looks once.
bool FakeBackend::wait_for_event(std::string_view line, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (count_events(line) > 0) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

nlohmann::json FakeBackend::launch_record() const {
  std::ifstream in(record_dir_ / ("launch-" + std::to_string(pid_) + ".json"));
  std::stringstream ss;
  ss << in.rdbuf();
  // Throws a parse error when the record is absent or incomplete, so wait until the fake has
  // written it.
  return nlohmann::json::parse(ss.str());
}

bool FakeBackend::wait_for_output_line(std::string_view line, bool from_stderr, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Lines that arrived earlier match at once. A closed stream does not end the wait, so a line
  // that never comes costs the full timeout.
  return impl_->cv.wait_for(lock, timeout, [&] {
    const auto& lines = from_stderr ? impl_->err_lines : impl_->out_lines;
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  });
}

std::vector<std::string> FakeBackend::stdout_lines() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->out_lines;
}

std::vector<std::string> FakeBackend::stderr_lines() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->err_lines;
}

void FakeBackend::signal_group(int sig) const {
  // A pid_ of 1 would turn into kill(-1), which signals every process this one may signal; -1
  // means nothing was started.
  if (pid_ > 1) ::kill(-pid_, sig);
}

std::optional<int> FakeBackend::wait_exit(std::chrono::milliseconds timeout) {
  if (impl_->reaped) return impl_->wait_status;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // The kernel hands out an exit status once, so it is kept here for later calls.
      impl_->reaped = true;
      impl_->wait_status = status;
      return status;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// With a zero timeout this makes a single non-blocking check, and it reaps the child if it has
// ended.
bool FakeBackend::running() { return !wait_exit(std::chrono::milliseconds(0)).has_value(); }

pid_t dead_pid() {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and stream buffers copied from the test process.
  if (pid == 0) ::_exit(0);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return pid;
}

}  // namespace zt
