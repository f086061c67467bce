/*
 * Gives tests throwaway folders, temporary environment values, loopback sockets and forked
 * children. run_in_child forks while holding one process-wide gate exclusively, and started_thread
 * holds the same gate shared until its new thread runs, so a fork never lands in the middle of
 * such a start. in_child turns the child's status into a gtest expectation, and in_temp_home adds
 * a HOME that lasts as long as the body. The port helpers build on bind_loopback, where the open
 * descriptor is what keeps the port reserved.
 */
#include "test_env.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zt {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zelvo-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  // mkdtemp has replaced the X's in place, so tmpl names the real folder. Resolving symlinks here
  // lets path() compare equal to paths that other code has resolved.
  path_ = std::filesystem::canonical(tmpl);
}

TempDir::~TempDir() {
  // The error_code overloads keep a failed cleanup from throwing out of a destructor, which would
  // end the test program.
  std::error_code ec;
  // Make everything removable again (tests may have tightened modes).
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied into a string because the pointer from getenv may not survive the setenv or unsetenv
  // below. An empty old value is kept apart from an unset one.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value)
    setenv(name_.c_str(), value->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

void clear_backend_env() {
  // Names are gathered first and removed afterwards: unsetenv changes the environ array that the
  // loop is walking.
  std::vector<std::string> names;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (name.starts_with("ZELVO_") || name.starts_with("QUARNO_") || name.starts_with("_ZELVO_") ||
        name == "APPIMAGE" || name == "APPDIR" || name == "PYTHONHOME" || name == "PYTHONPATH")
      names.push_back(name);
  }
  for (const auto& name : names) ::unsetenv(name.c_str());
}

BoundLoopback bind_loopback(PortRange range) {
  // Random candidates, so that tests running side by side rarely try the
  // same port; the backend's own range is never handed out.
  static thread_local std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> fixed_port(1024, 32767);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return {};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (range == PortRange::Fixed) {
      const int port = fixed_port(random);
      if (port >= 8888 && port <= 8908) {
        ::close(s);
        continue;
      }
      addr.sin_port = htons(static_cast<std::uint16_t>(port));
    }
    // For Ephemeral, sin_port is still 0 at bind, so the kernel picks the port; getsockname then
    // overwrites addr with the real one.
    socklen_t len = sizeof(addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      return {s, ntohs(addr.sin_port)};
    ::close(s);
    // With port 0 the kernel has already looked for a free port, so there is no retry. A Fixed
    // candidate may simply be taken, and the next attempt draws another.
    if (range == PortRange::Ephemeral) return {};
  }
  return {};
}

std::uint16_t free_loopback_port(PortRange range) {
  const BoundLoopback bound = bind_loopback(range);
  if (bound.fd < 0) return 0;
  ::close(bound.fd);
  return bound.port;
}

namespace {

// The gate of this process. A forked child takes a new one: the lock it
// inherits names the parent's thread as its holder, so the child could not
// release it.
std::shared_mutex*& gate_of_this_process() {
  // Kept behind a pointer so that a forked child can swap in a new mutex without touching the
  // inherited, locked one.
  static std::shared_mutex* gate = new std::shared_mutex;
  return gate;
}

}  // namespace

std::shared_mutex& fork_gate() { return *gate_of_this_process(); }

std::thread started_thread(std::function<void()> body) {
  // Shared: a thread may start another while a test forks elsewhere.
  std::shared_lock no_fork(fork_gate());
  std::promise<void> running;
  std::future<void> ran = running.get_future();
  // The promise moves into the thread and is fulfilled before body runs, so the wait below ends
  // once the thread is running, not when body finishes.
  std::thread thread([running = std::move(running), body = std::move(body)]() mutable {
    running.set_value();
    body();
  });
  ran.wait();
  return thread;
}

int run_in_child(const std::function<void()>& body) {
  // Output still buffered at the fork would be copied into the child and printed twice.
  std::fflush(nullptr);
  std::unique_lock gate(fork_gate());
  const pid_t pid = fork();
  if (pid == 0) {
    (void)gate.release();
    gate_of_this_process() = new std::shared_mutex;
    body();
    const bool failed = ::testing::Test::HasFailure();
    std::fflush(nullptr);
    // _exit skips the exit handlers and static destructors copied from the parent. It does not
    // flush stdio either, hence the explicit flush just before.
    _exit(failed ? 1 : 0);
  }
  gate.unlock();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by a signal reports as a shell would: signal 11 gives 139.
  return 128 + WTERMSIG(status);
}

void in_child(const std::function<void()>& body) { EXPECT_EQ(0, run_in_child(body)); }

void in_temp_home(const std::function<void()>& body) {
  TempDir home;
  in_child([&] {
    ScopedEnv h("HOME", home.path().string());
    body();
  });
}

bool process_ended(int pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // The state follows the command name, which is in parentheses and may
  // itself hold ") ".
  const auto close = stat.rfind(')');
  // In "12 (a) b) Z 1" the last ")" is the one after b, and the state letter stands two characters
  // further on.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

SocketAddress socket_address(const std::string& numeric, std::uint16_t port) {
  SocketAddress address;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  if (::inet_pton(AF_INET, numeric.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    address.length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, numeric.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    address.length = sizeof *v6;
  }
  return address;
}

std::uint16_t bound_port(int fd) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
  if (bound.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
  if (bound.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
  return 0;
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A file that cannot be opened reads as "", the same as an empty one; process_ended relies on this
// for a missing /proc entry.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int sh(const std::string& command_line) {
  const int status = std::system(command_line.c_str());
  if (status == -1) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void close_descriptors_except(int a, int b) {
  const unsigned low = static_cast<unsigned>(std::min(a, b));
  const unsigned high = static_cast<unsigned>(std::max(a, b));
  // For 5 and 9 the three calls close 3 to 4, 6 to 8, and 10 upwards. The conditions skip ranges
  // that would be empty, as with 3 and 4.
  if (low > 3) ::syscall(SYS_close_range, 3U, low - 1, 0U);
  if (high > low + 1) ::syscall(SYS_close_range, low + 1, high - 1, 0U);
  ::syscall(SYS_close_range, high + 1, ~0U, 0U);
}

bool eventually(const std::function<bool()>& condition, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Tested before the deadline, so the condition runs at least once even with a timeout of 0,
    // and once more after the last sleep.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace zt
